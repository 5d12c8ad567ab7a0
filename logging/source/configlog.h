// Former home of QV_LOG_RAW_ALWAYS, kept for the sources that still include
// it; the macro now lives in the logger's logalways.h.
#pragma once

#include "logalways.h"
