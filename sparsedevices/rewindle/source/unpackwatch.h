// UnpackWatch: how much a folder being unpacked into takes, measured as
// soon as anything below it is written.
//
// Every folder the measurement walks gets an inotify watch (added through
// the folder's descriptor, "/proc/self/fd/N", never by its name), so a
// write, a new entry or a rename anywhere below the folder makes Wait
// return at once; a new sub-folder is reported by its parent and watched
// from the next measurement on, which also counts what was written into it
// meanwhile. When inotify is unavailable or its watches run out, Wait
// returns after kFallbackMs instead, so the measurements still come often.
//
// A measurement charges as the archive listing does (archivelisting.h):
// a regular file its size in whole blocks, every other entry one block.
//
// Threads: one at a time.
#pragma once

#include <cstdint>

namespace qv {

class UnpackWatch {
 public:
  // How long Wait waits without working watches.
  static constexpr int kFallbackMs = 2;

  // Watches below `folderFd` (not owned: it stays open while the watch
  // lives), descending at most `maxDepth` folders.
  UnpackWatch(int folderFd, int maxDepth);
  ~UnpackWatch();
  UnpackWatch(const UnpackWatch&) = delete;
  UnpackWatch& operator=(const UnpackWatch&) = delete;

  // Waits at most `timeoutMs` for a change below the folder or for `alsoFd`
  // (-1: none) to become readable.
  void Wait(int alsoFd, int timeoutMs);
  // What the folder's contents are charged now; false when the walk fails
  // or goes deeper than allowed.
  bool Measure(uint64_t& charged);
  // Whether every folder walked so far is watched.
  bool IsWatching() const { return watching_; }

 private:
  bool Walk(int folderFd, int depthLeft, uint64_t& charged);
  void Drain();

  int folderFd_;
  int maxDepth_;
  int inotifyFd_ = -1;
  bool watching_ = false;
};

}  // namespace qv
