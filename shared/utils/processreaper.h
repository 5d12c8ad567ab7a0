// The reaper of children whose Process object went away while they ran.
//
// A child spawned through ProcessFactory stays a zombie after it ends until
// somebody collects its exit status. When its Process is destroyed first,
// the child is not killed: it is handed here, with its process descriptor
// and the read ends of its output pipes. One background thread (started on
// first use, living until the process ends) keeps draining and discarding
// the output, so the child never blocks on a full pipe or dies of SIGPIPE,
// and collects the child as soon as it ends.
//
// Threads: Adopt may be called from any thread.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

class ProcessReaper {
 public:
  // Takes over the child `pid` (a child of this process that nobody else
  // waits for), its pidfd (-1 for none) and its output descriptors.
  static void Adopt(uint32_t pid, int pidfd, std::vector<int> outputFds);
  // How many adopted children have not been collected yet.
  static size_t PendingCount();
};

// waitid for the child `pid`: through its `pidfd` (P_PIDFD) when there is
// one, which cannot name another process, else by id (also where the kernel
// has no P_PIDFD). EINTR is retried; `info` is cleared first. The result and
// errno are waitid's.
int WaitForChild(uint32_t pid, int pidfd, siginfo_t& info, int options);

}  // namespace qv
