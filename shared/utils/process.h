// Child processes and the current process.
//
// Process::GetCurrentProcessId() is the id of the calling process. The child
// process runner (spawning, waiting, killing, capturing output) extends this
// class.
#pragma once

#include <cstdint>

namespace qv {

class Process {
 public:
  // The id of the calling process.
  static uint32_t GetCurrentProcessId();
};

}  // namespace qv
