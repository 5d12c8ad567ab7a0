// A user-facing log record that is written whatever the logger's verbosity.
//
// Some messages must reach the log even when the verbosity would hide their
// level: a configuration value its declared type refuses, a bad update rate,
// an unknown property set from outside, the "Vek stopping" notice of a
// device. QV_LOG_RAW_ALWAYS(level, format, ...) builds a raw record (no
// console header, reaches muted handlers) without the level gate.
#pragma once

#include "logger.h"

#define QV_LOG_RAW_ALWAYS(level, ...) \
  ::qv::Log(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME, (level), __VA_ARGS__)
