// Linux half of the process utilities.
#include "process.h"

#include <unistd.h>

namespace qv {

uint32_t Process::GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace qv
