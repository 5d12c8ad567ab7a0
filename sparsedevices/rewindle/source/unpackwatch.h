// UnpackWatch: how much a folder being unpacked into takes, measured as
// soon as anything below it is written.
//
// Every folder the measurement walks gets an inotify watch (added through
// the folder's descriptor, "/proc/self/fd/N", never by its name), so a
// write, a new entry or a rename anywhere below the folder makes Wait
// return at once. A measurement then looks again only at what the events
// name: a file written is stat'ed, a new folder is walked (watched, and what
// was written into it meanwhile counted), each through its folder's
// descriptor: held for the first kHeldFolders folders, otherwise opened
// from the top one component at a time without following links. Anything
// else (a rename, a lost event, a folder that cannot be opened so) walks
// the whole tree again. When inotify is
// unavailable or its watches run out, every measurement walks and Wait
// returns after kFallbackMs, so the measurements still come often.
//
// A measurement charges as the archive listing does (archivelisting.h):
// a regular file its size in whole blocks, every other entry one block;
// it also sums the regular files' sizes (what was written, so that any
// write shows) and counts the entries and the folders below the folder (an entry
// removed after it was counted may stay counted until the next walk, so the
// counts never fall short of what is there).
//
// Threads: one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

struct stat;

namespace qv {

class UnpackWatch {
 public:
  // How long Wait waits without working watches.
  static constexpr int kFallbackMs = 2;
  // How many folders are held open for cheap measurements.
  static constexpr size_t kHeldFolders = 64;

  // Watches below `folderFd` (not owned: it stays open while the watch
  // lives), descending at most `maxDepth` folders.
  UnpackWatch(int folderFd, int maxDepth);
  ~UnpackWatch();
  UnpackWatch(const UnpackWatch&) = delete;
  UnpackWatch& operator=(const UnpackWatch&) = delete;

  // Waits at most `timeoutMs` for a change below the folder or for `alsoFd`
  // (-1: none) to become readable; false when only the folder changed.
  bool Wait(int alsoFd, int timeoutMs);
  // What a measurement found below the folder.
  struct Made {
    uint64_t charged = 0;  // in whole blocks, as listed sizes are charged
    uint64_t written = 0;  // the regular files' sizes, in bytes
    uint64_t entries = 0;  // of any kind, folders included
    uint64_t folders = 0;
    bool tooDeep = false;  // a folder lies deeper than allowed
  };
  // Measures the folder's contents now; false when the walk fails or goes
  // deeper than allowed (`made.tooDeep`).
  bool Measure(Made& made);
  // Whether every folder walked so far is watched.
  bool IsWatching() const { return watching_; }

 private:
  using Key = std::pair<int, std::string>;  // (watch, entry name)
  // What one entry costs.
  struct Charged {
    uint64_t bytes = 0;  // charged; 0: not there
    uint64_t size = 0;   // of a regular file
    bool folder = false;
  };
  struct Folder {
    std::string path;  // below the top folder, "" for itself
    int depthLeft = 0;
    int fd = -1;  // held, or -1
  };
  bool Walk(int folderFd, const std::string& path, int depthLeft);
  // The folder of watch `watch`, opened (the caller closes it) or held
  // (`owned` false); -1 when it cannot be had.
  int OpenFolder(const Folder& folder, bool& owned) const;
  static Charged CostOf(const struct stat& info);
  void Charge(const Key& key, const Charged& cost);
  // Counts an entry that no watch keys (walked again at every measurement).
  void Count(const Charged& cost);
  // Takes the pending events; false when they need a walk.
  bool TakeEvents();
  void CloseFolders();

  int folderFd_;
  int maxDepth_;
  int inotifyFd_ = -1;
  bool watching_ = false;
  bool walked_ = false;
  bool tooDeep_ = false;
  Made made_;
  std::map<Key, Charged> charges_;
  std::map<int, Folder> folders_;  // by watch
  size_t held_ = 0;
};

}  // namespace qv
