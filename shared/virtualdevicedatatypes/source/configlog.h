// A user-facing log record that is written whatever the logger's verbosity.
//
// A few configuration messages (a setting value the declared type refuses, a
// bad update rate, an array type of an unknown element type) must reach the
// log even when the verbosity would hide their level.
#pragma once

#include "logger.h"

#define QV_LOG_RAW_ALWAYS(level, ...) \
  ::qv::Log(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME, (level), __VA_ARGS__)
