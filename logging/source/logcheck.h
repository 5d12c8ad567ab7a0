// Fatal checks of programming errors.
//
// QV_CHECK(condition) logs "**** CHECK FAILED (aborting) **** <condition>" as
// a fatal record (level 0, written whatever the verbosity) when the
// condition is false; the logger then flushes its handlers and aborts the
// process. Only for conditions that no outside input can make false: a
// value that comes from a peer, a file or a user is checked with an error
// return instead.
#pragma once

#include "logger.h"

#define QV_CHECK_FAILED_PREFIX "**** CHECK FAILED (aborting) **** "

#define QV_CHECK(condition)                                                                   \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      ::qv::Log(false, "", __FILE__, __LINE__, QV_FUNCTION_NAME, ::qv::LOG_LEVEL_FATAL, "%s", \
                QV_CHECK_FAILED_PREFIX #condition);                                           \
    }                                                                                         \
  } while (0)
