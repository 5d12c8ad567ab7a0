// Linux half of archiveextraction.h: the folder held by descriptor, unzip
// spawned into its staging folder and watched (pidfd, inotify), the staged
// tree compared and moved up with renameat2.
#include "archiveextraction.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <sstream>
#include <utility>

#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "stringutils.h"
#include "unpackwatch.h"

namespace qv {
namespace {

// Variables through which unzip takes default options.
const std::vector<std::string> kUnzipVariables = {"UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};
// unzip writes a name given by a Unicode Path field in the character set of
// its locale ("#U00e9" escapes in the C locale); the listing expects UTF-8.
const std::vector<std::string> kUnzipLocale = {"LC_ALL=C.UTF-8"};

// The unpacking run: inside the folder `folderFd` (entered by descriptor,
// so its name is never looked up again), reading the archive open as
// `archiveFd` (kept for it), each file limited to `fileLimit` bytes, at the
// lowest priority, dying with the spawning thread.
Process SpawnUnzipIn(const std::string& program, int folderFd, int archiveFd, uint64_t fileLimit) {
  ProcessFactory factory({program, "-o", "/dev/fd/" + std::to_string(archiveFd), "-d", "."});
  factory.CaptureOutput().InputFromNull().RunDetached().RemoveEnvironment(kUnzipVariables).AddEnvironment(kUnzipLocale);
  return factory.SetWorkingDirectoryDescriptor(folderFd)
      .KeepDescriptor(archiveFd)
      .DieWithParent()
      .LimitFileSize(fileLimit)
      .RunAtLowestPriority()
      .Spawn();
}

// Ends unzip and whatever it started (it leads its own process group).
void EndUnzip(Process& child) {
  child.KillGroup();
  child.Wait(-1);
}

// "9 (SIGKILL)": a signal as the log names it.
std::string SignalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return std::to_string(signal) + (abbreviation != nullptr ? " (SIG" + std::string(abbreviation) + ")" : "");
}

// Whether unzip has used its bound of processor time since it last wrote
// anything: what it wrote is looked at on every measurement, its
// processor time (a read of /proc) only when asked to look, or every
// kLookEvery measurements.
class StallWatch {
 public:
  static constexpr uint64_t kLookEvery = 64;
  // `seconds` 0: never stalled.
  explicit StallWatch(uint64_t seconds) : boundMs_(static_cast<int64_t>(seconds) * 1000) {}

  void Saw(const UnpackWatch::Made& made) {
    if (made.written != written_ || made.entries != entries_) wrote_ = true;
    written_ = made.written;
    entries_ = made.entries;
  }
  // Reads the processor time when `look` (or its turn) says so; true once
  // the bound is used up with nothing written since the last read that
  // followed a write.
  bool Stalled(const Process& child, bool look) {
    if (boundMs_ <= 0 || (!look && ++measured_ % kLookEvery != 0)) return false;
    const int64_t used = child.GetProcessorTimeMs();
    if (used < 0) return false;
    if (wrote_) {
      wrote_ = false;
      sinceMs_ = used;
      return false;
    }
    return used - sinceMs_ >= boundMs_;
  }

 private:
  int64_t boundMs_;
  int64_t sinceMs_ = 0;  // the processor time at the last read after a write
  uint64_t written_ = 0;
  uint64_t entries_ = 0;
  bool wrote_ = false;
  uint64_t measured_ = 0;
};

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// How often the long walks over the staged tree ask the abandon check:
// every this many entries, and at every folder.
constexpr size_t kAbandonEvery = 256;

// Asks `abandon` (may be empty) every kAbandonEvery calls.
class AbandonPoll {
 public:
  explicit AbandonPoll(const std::function<bool()>& abandon) : abandon_(abandon) {}
  // true once the load is abandoned; `now` asks at once.
  bool Abandoned(bool now = false) {
    if (abandoned_) return true;
    if (!abandon_ || (!now && ++calls_ % kAbandonEvery != 0)) return false;
    abandoned_ = abandon_();
    return abandoned_;
  }

 private:
  const std::function<bool()>& abandon_;
  size_t calls_ = 0;
  bool abandoned_ = false;
};

// What the walks return once the load is abandoned.
const char* const kAbandoned = "the load was abandoned";

// A listed path without the '/' a folder entry's name may end in.
std::string Trimmed(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

const char* KindName(ArchiveEntryKind kind) {
  return kind == ArchiveEntryKind::Folder ? "a folder" : kind == ArchiveEntryKind::File ? "a file" : "a special entry";
}

struct Found {
  ArchiveEntryKind kind = ArchiveEntryKind::Other;
  uint64_t size = 0;
};

// Lists the tree below `folderFd` into `found` (paths relative to the
// top), links and special files as Link and Other; stops once it holds
// more than `most` entries or a folder lies deeper than `depthLeft`. Each
// folder is opened with its owner's bits given back (unzip gives a folder
// its stored mode once it is filled, 0555 or 0000 say), so that it can be
// read, moved and emptied, and a file its owner cannot read gets the
// owner's read bit, so that the program and the peers can.
bool ListTree(int folderFd, const std::string& prefix, int depthLeft, size_t most, AbandonPoll& poll,
              std::unordered_map<std::string, Found>& found) {
  DIR* dir = OpenFolderListing(folderFd);
  if (dir == nullptr) return false;
  bool ok = !poll.Abandoned(true);
  while (ok && found.size() <= most && !poll.Abandoned()) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    Found& here = found[prefix + name];
    here.size = static_cast<uint64_t>(info.st_size);
    here.kind = S_ISREG(info.st_mode)   ? ArchiveEntryKind::File
                : S_ISDIR(info.st_mode) ? ArchiveEntryKind::Folder
                : S_ISLNK(info.st_mode) ? ArchiveEntryKind::Link
                                        : ArchiveEntryKind::Other;
    if (here.kind == ArchiveEntryKind::File && (info.st_mode & S_IRUSR) == 0 && !GiveOwnFileReadAt(folderFd, name)) {
      ok = false;
      break;
    }
    if (here.kind != ArchiveEntryKind::Folder) continue;
    if (depthLeft <= 0) break;  // reported as an entry too deep by the caller's comparison
    const int sub = OpenOwnDirectoryAt(folderFd, name, info);
    ok = sub >= 0 && ListTree(sub, prefix + name + "/", depthLeft - 1, most, poll, found);
    if (sub >= 0) ::close(sub);
  }
  ::closedir(dir);
  return ok && !poll.Abandoned();
}

// The listed tree by written components, each with the name it is meant to
// have: the plan for moving the staged entries to their names.
struct PlacedNode {
  std::string meant;
  const ArchiveEntry* entry = nullptr;  // the first that names it (a folder may be listed twice)
  std::map<std::string, PlacedNode> children;  // by written name
  bool renamed = false;  // an entry below it lands under another name
};

// Builds the plan; false with `error` set for an entry whose name and
// written path do not match component for component. Members of one folder
// mostly follow each other, so the folders above the previous entry are
// taken again while its parent paths are the same (a deep tree costs what
// its entries' names do, not their depth).
bool PlanPlacement(const std::vector<ArchiveEntry>& entries, PlacedNode& top, std::string& error) {
  std::string lastWritten;
  std::string lastMeant;
  bool haveLast = false;
  std::vector<PlacedNode*> parents;  // the folders above the last entry, top first
  for (const ArchiveEntry& entry : entries) {
    const std::string written = Trimmed(entry.written);
    const std::string meant = Trimmed(entry.name);
    const size_t writtenCut = written.rfind('/');
    const size_t meantCut = meant.rfind('/');
    const std::string writtenParent = writtenCut == std::string::npos ? std::string() : written.substr(0, writtenCut);
    const std::string meantParent = meantCut == std::string::npos ? std::string() : meant.substr(0, meantCut);
    if (!haveLast || writtenParent != lastWritten || meantParent != lastMeant) {
      const std::vector<std::string> writtenParts =
          writtenParent.empty() ? std::vector<std::string>() : SplitPath(writtenParent);
      const std::vector<std::string> meantParts = meantParent.empty() ? std::vector<std::string>() : SplitPath(meantParent);
      if (writtenParts.size() != meantParts.size() || (writtenCut == std::string::npos) != (meantCut == std::string::npos)) {
        error = "its member " + PrintableText(entry.name) + " is written by unzip under a path of another depth (" +
                PrintableText(entry.written) + ")";
        return false;
      }
      parents.clear();
      PlacedNode* node = &top;
      for (size_t i = 0; i < writtenParts.size(); ++i) {
        node = &node->children[writtenParts[i]];
        node->meant = meantParts[i];
        parents.push_back(node);
      }
      bool below = false;  // an entry below the folder at depth `i` is renamed
      for (size_t i = parents.size(); i-- > 0;) {
        parents[i]->renamed = parents[i]->renamed || below;
        below = below || writtenParts[i] != meantParts[i];
      }
      lastWritten = writtenParent;
      lastMeant = meantParent;
      haveLast = true;
    }
    const std::string ownWritten = written.substr(writtenCut == std::string::npos ? 0 : writtenCut + 1);
    const std::string ownMeant = meant.substr(meantCut == std::string::npos ? 0 : meantCut + 1);
    PlacedNode& own = (parents.empty() ? top : *parents.back()).children[ownWritten];
    own.meant = ownMeant;
    if (own.entry == nullptr) own.entry = &entry;
    // A folder marked renamed has its folders above it marked already.
    if (ownWritten != ownMeant) {
      for (size_t i = parents.size(); i-- > 0 && !parents[i]->renamed;) parents[i]->renamed = true;
    }
  }
  return true;
}

// Moves the staged children of `node` (in `fromFd`, a staged folder) to
// their names in `toFd` (renameat2, RENAME_NOREPLACE: nothing is
// replaced). An entry whose subtree keeps its names moves whole (under
// its own name, renamed or not); a folder
// that holds a renamed entry is made anew in `toFd` (with the staged
// folder's mode and times) and its children moved into it, each folder
// opened once, the emptied staged one left for the caller to remove. The
// two trees differ, so a name meant for one entry and written for another
// cannot stand in the way.
bool PlaceChildren(int fromFd, int toFd, const PlacedNode& node, AbandonPoll& poll, std::string& error) {
  for (const auto& named : node.children) {
    const std::string& written = named.first;
    const PlacedNode& child = named.second;
    if (poll.Abandoned()) return false;
    const auto failed = [&] {
      error = "its member " + PrintableText(child.entry != nullptr ? child.entry->name : child.meant) +
              " cannot be given its name (unzip wrote " + PrintableText(written) + "): " + GetErrorString(errno);
      return false;
    };
    const bool folder = !child.children.empty() || (child.entry != nullptr && child.entry->kind == ArchiveEntryKind::Folder);
    if (!folder || !child.renamed) {
      if (::renameat2(fromFd, written.c_str(), toFd, child.meant.c_str(), RENAME_NOREPLACE) != 0) return failed();
      continue;
    }
    struct stat info {};
    const int from = ::openat(fromFd, written.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int to = -1;
    if (from >= 0 && ::fstat(from, &info) == 0 && ::mkdirat(toFd, child.meant.c_str(), 0700) == 0) {
      to = ::openat(toFd, child.meant.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (to < 0) {
      failed();
      if (from >= 0) ::close(from);
      return false;
    }
    const bool placed = PlaceChildren(from, to, child, poll, error);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (placed) {
      // As unzip left the folder (its own mode and times, set once it was
      // filled), but for its owner's bits, which the folder keeps while it
      // is the program's.
      ::fchmod(to, (info.st_mode & 07777) | S_IRWXU);
      ::futimens(to, times);
    }
    ::close(from);
    ::close(to);
    if (!placed) return false;
  }
  return true;
}

// Creates the staging folder inside `folderFd` and opens it; -1 with
// `error` set otherwise.
int CreateStaging(int folderFd, std::string& error) {
  if (::mkdirat(folderFd, ArchiveExtraction::kStagingName, 0700) != 0) {
    error = GetErrorString(errno);
    return -1;
  }
  return OpenFolderAt(folderFd, ArchiveExtraction::kStagingName, error);
}

}  // namespace

ListedArchive::~ListedArchive() {
  if (fd >= 0) ::close(fd);
}

ArchiveExtraction::ArchiveExtraction(ArchiveFolderOps* ops) { SetFolderOps(ops); }

ArchiveExtraction::~ArchiveExtraction() { Release(); }

ArchiveExtraction::ArchiveExtraction(ArchiveExtraction&& other) noexcept : ops_(other.ops_) {
  *this = std::move(other);
}

ArchiveExtraction& ArchiveExtraction::operator=(ArchiveExtraction&& other) noexcept {
  if (this == &other) return *this;
  Release();
  parentFd_ = std::exchange(other.parentFd_, -1);
  folderFd_ = std::exchange(other.folderFd_, -1);
  markerFd_ = std::exchange(other.markerFd_, -1);
  identity_ = other.identity_;
  markerIdentity_ = other.markerIdentity_;
  stem_ = std::move(other.stem_);
  path_ = std::move(other.path_);
  ops_ = other.ops_;
  return *this;
}

void ArchiveExtraction::Release() {
  for (int* fd : {&markerFd_, &folderFd_, &parentFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool ArchiveExtraction::Prepare(const std::string& archivePath, const std::string& stem) {
  Release();
  stem_ = stem;
  path_ = GetDirectoryName(archivePath) + stem;
  std::string error;
  parentFd_ = OpenFolderNoFollow(GetDirectoryName(archivePath), error);
  if (parentFd_ < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot open its folder %s: %s", archivePath.c_str(),
           GetDirectoryName(archivePath).c_str(), error.c_str());
    return false;
  }
  FolderIdentity existing;
  std::string notOurs;
  if (GetIdentityAt(parentFd_, stem_, existing) && !ClearLeftover(archivePath, notOurs)) {
    const std::string reason = notOurs.empty() ? std::string() : " (" + notOurs + ")";
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to load archive %s, its extraction folder %s exists already%s; remove it to load this archive",
           archivePath.c_str(), path_.c_str(), reason.c_str());
    Release();
    return false;
  }
  return true;
}

bool ArchiveExtraction::ClearLeftover(const std::string& archivePath, std::string& notOurs) {
  ArchiveExtraction leftover(ops_);
  leftover.stem_ = stem_;
  leftover.path_ = path_;
  std::string error;
  leftover.folderFd_ = OpenFolderAt(parentFd_, stem_, error);
  if (leftover.folderFd_ < 0) {
    notOurs = "it is not a folder of its own: " + error;
    return false;
  }
  // Only what a load of this user makes is taken for a leftover: the folder
  // 0700, its marker a regular file 0600 with one link, both this user's.
  std::string why;
  if (!IsOwnPrivateEntry(leftover.folderFd_, S_IFDIR, 0700, why)) {
    notOurs = "the folder is not one a load made: " + why;
    return false;
  }
  leftover.markerFd_ = OpenRegularFileBeneath(leftover.folderFd_, kMarkerName, error);
  if (leftover.markerFd_ < 0) {
    notOurs = "it holds no extraction marker";
    return false;
  }
  if (!IsOwnPrivateEntry(leftover.markerFd_, S_IFREG, 0600, why)) {
    notOurs = "its marker is not one a load made: " + why;
    return false;
  }
  if (::flock(leftover.markerFd_, LOCK_EX | LOCK_NB) != 0) {
    notOurs = "a running load holds it";
    return false;
  }
  // The marker locked must still be the one the folder holds (and still
  // have one link): a marker swapped after it was opened decides nothing.
  struct stat marker {};
  struct stat folder {};
  FolderIdentity named;
  if (::fstat(leftover.markerFd_, &marker) != 0 || marker.st_nlink != 1 ||
      !GetIdentityAt(leftover.folderFd_, kMarkerName, named) || named.device != marker.st_dev ||
      named.inode != marker.st_ino || ::fstat(leftover.folderFd_, &folder) != 0) {
    notOurs = "its marker changed while it was looked at";
    return false;
  }
  leftover.identity_ = {folder.st_dev, folder.st_ino};
  leftover.markerIdentity_ = named;
  leftover.parentFd_ = ::fcntl(parentFd_, F_DUPFD_CLOEXEC, 0);
  std::string report;
  if (leftover.parentFd_ < 0 || !leftover.RemoveHeld(false, report)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to remove the extraction folder %s left by an earlier run:\n%s", path_.c_str(),
           report.c_str());
    return false;
  }
  QV_LOG(LOG_LEVEL_INFO, "Removed the extraction folder %s left by an earlier run of %s", path_.c_str(),
         archivePath.c_str());
  return true;
}

bool ArchiveExtraction::Create(const std::string& archivePath) {
  std::string error;
  folderFd_ = ops_->CreatePrivateFolderAt(parentFd_, stem_, error);
  struct stat info {};
  if (folderFd_ < 0 || ::fstat(folderFd_, &info) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot create its extraction folder %s: %s",
           archivePath.c_str(), path_.c_str(), error.c_str());
    Release();
    return false;
  }
  identity_ = {info.st_dev, info.st_ino};
  // The marker is locked before its name appears: no other load can find
  // it unlocked and take the folder for a leftover.
  markerFd_ = CreateLockedFileAt(folderFd_, kMarkerName, true, error);
  struct stat marker {};
  if (markerFd_ < 0 || ::fstat(markerFd_, &marker) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot mark its extraction folder %s: %s",
           archivePath.c_str(), path_.c_str(), markerFd_ < 0 ? error.c_str() : GetErrorString(errno).c_str());
    std::string report;
    RemoveHeld(false, report);
    return false;
  }
  markerIdentity_ = {marker.st_dev, marker.st_ino};
  return true;
}

bool ArchiveExtraction::AtItsName() const {
  FolderIdentity folder;
  return folderFd_ >= 0 && GetIdentityAt(parentFd_, stem_, folder) && folder.device == identity_.device &&
         folder.inode == identity_.inode;
}

bool ArchiveExtraction::InPlace() const {
  FolderIdentity marker;
  return AtItsName() && GetIdentityAt(folderFd_, kMarkerName, marker) && marker.device == markerIdentity_.device &&
         marker.inode == markerIdentity_.inode;
}

bool ArchiveExtraction::Empty(std::string& report) {
  std::ostringstream out;
  const bool emptied = ops_->RemoveContents(folderFd_, path_ + "/", kMarkerName, out);
  report = out.str();
  return emptied;
}

bool ArchiveExtraction::RemoveHeld(bool anyMarker, std::string& report) {
  std::ostringstream out;
  // The marker goes last, just before the folder: a removal cut short at
  // any point leaves a marked folder, which the next load clears.
  const std::string keep = markerFd_ >= 0 ? kMarkerName : "";
  bool removed = folderFd_ >= 0 && ops_->RemoveContents(folderFd_, path_ + "/", keep, out);
  std::string error;
  if (removed && !keep.empty() && !RemoveEntryAt(folderFd_, keep, markerIdentity_, error)) {
    // Another entry under the marker's name, inside a folder of ours.
    removed = anyMarker && ops_->RemoveContents(folderFd_, path_ + "/", "", out);
    if (!removed) out << path_ << "/" << keep << " (not removed: " << error << ")\n";
  }
  if (removed) {
    removed = ops_->RemoveFolderAt(parentFd_, stem_, identity_, error);
    if (!removed) out << path_ << " (not removed: " << error << ")\n";
  }
  Release();
  report = out.str();
  return removed;
}

bool ArchiveExtraction::RemoveFailed(std::string& report) { return RemoveHeld(true, report); }

bool ArchiveExtraction::Remove(std::string& report, std::string& left) {
  report.clear();
  left.clear();
  if (folderFd_ < 0) return true;
  if (!AtItsName()) {
    // Moved away or removed: no longer ours to empty. An entry at the name
    // is someone else's.
    FolderIdentity other;
    if (GetIdentityAt(parentFd_, stem_, other)) left = path_;
    Release();
    return true;
  }
  return RemoveHeld(true, report);
}

bool ArchiveExtraction::Unpack(const std::string& archivePath, const ListedArchive& archive,
                               const UnpackOptions& options) {
  std::string error;
  const int stagingFd = CreateStaging(folderFd_, error);
  if (stagingFd < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot create its staging folder in %s: %s",
           archivePath.c_str(), path_.c_str(), error.c_str());
    return false;
  }
  const uint64_t listedFolders = static_cast<uint64_t>(std::count_if(
      archive.entries.begin(), archive.entries.end(),
      [](const ArchiveEntry& entry) { return entry.kind == ArchiveEntryKind::Folder; }));
  UnpackWatch watch(stagingFd, options.maxDepth);
  // What unzip made, measured whenever anything below the staging folder
  // was written and once more when it has ended (a quick run can end
  // between two looks).
  UnpackWatch::Made made;
  const auto overLimit = [&] {
    const uint64_t limit =
        archive.total > UINT64_MAX - options.slackBytes ? UINT64_MAX : archive.total + options.slackBytes;
    const bool measured = watch.Measure(made);
    if (measured && made.charged <= limit && made.entries <= archive.entries.size() && made.folders <= listedFolders) {
      return false;
    }
    if (made.tooDeep) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive %s, it unpacks deeper than %d levels",
             archivePath.c_str(), options.maxDepth);
    } else if (measured && made.folders > listedFolders) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive %s, it unpacks to more than the %" PRIu64
             " folders it lists", archivePath.c_str(), listedFolders);
    } else if (measured && made.entries > archive.entries.size()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive %s, it unpacks to more than the %zu entries it lists",
             archivePath.c_str(), archive.entries.size());
    } else {
      QV_LOG(LOG_LEVEL_ERROR,
             "Failed to unpack recording archive %s, it unpacks to more than the %" PRIu64 " bytes it lists",
             archivePath.c_str(), archive.total);
    }
    return true;
  };
  ProcessResult result;
  int ended = -1;  // readable once unzip has ended
  bool ok = true;
  try {
    Process child = SpawnUnzipIn(options.program, stagingFd, archive.fd, archive.largest + options.slackBytes);
    // Not reaped before the Wait below, so the id is still this child's.
    ended = static_cast<int>(::syscall(SYS_pidfd_open, child.GetPid(), 0));
    // Whether unzip may have ended: looked at first, and whenever anything
    // other than a write below the folder ended the wait.
    bool mayHaveEnded = true;
    StallWatch stall(options.stallCpuSeconds);
    for (;;) {
      if (mayHaveEnded || ended < 0) {
        result = child.Wait(0);
        if (result.state != ProcessState::Running) break;
      }
      if (options.abandon && options.abandon()) {
        EndUnzip(child);
        QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive %s, the load was abandoned", archivePath.c_str());
        ok = false;
        break;
      }
      if (overLimit()) {
        EndUnzip(child);
        ok = false;
        break;
      }
      // Its processor time is looked at when a wait ended without a write
      // (and now and then during a long run of writes).
      stall.Saw(made);
      if (stall.Stalled(child, mayHaveEnded)) {
        EndUnzip(child);
        QV_LOG(LOG_LEVEL_ERROR,
               "Failed to unpack recording archive %s, unzip was stopped after %" PRIu64
               " s of processor time without writing anything (the archive may be damaged)",
               archivePath.c_str(), options.stallCpuSeconds);
        ok = false;
        break;
      }
      mayHaveEnded =
          watch.Wait(ended, ended >= 0 ? static_cast<int>(options.watchMs) : UnpackWatch::kFallbackMs);
    }
  } catch (const ProcessException& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive, %s", e.what());
    ok = false;
  }
  if (ended >= 0) ::close(ended);
  // What unzip made past the listing is what tells most, whatever its
  // status says of it.
  ok = ok && !overLimit();
  if (ok) {
    const std::string output = NameArchiveInOutput(result.stderrText, archive.fd, archivePath) +
                               NameArchiveInOutput(result.stdoutText, archive.fd, archivePath);
    if (result.state == ProcessState::ExitedWithException && result.exitCode == 128u + SIGXFSZ) {
      QV_LOG(LOG_LEVEL_ERROR,
             "Failed to unpack recording archive %s, unzip was stopped as a file grew past the %" PRIu64
             " bytes its largest member may take\n%s",
             archivePath.c_str(), archive.largest + options.slackBytes, output.c_str());
      ok = false;
    } else if (result.state == ProcessState::ExitedWithException) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive %s, unzip was ended by signal %s\n%s",
             archivePath.c_str(), SignalName(static_cast<int>(result.exitCode) - 128).c_str(), output.c_str());
      ok = false;
    } else if (result.exitCode == 1) {
      QV_LOG(LOG_LEVEL_WARNING, "Unpacking recording archive %s, unzip warned (exit code 1)\n%s",
             archivePath.c_str(), output.c_str());
    } else if (result.exitCode != 0) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive, unzip failed with exit code %d\n%s",
             static_cast<int>(result.exitCode), output.c_str());
      ok = false;
    }
  }
  // What unzip made is compared with the listing before anything moves;
  // then each entry moves from where unzip wrote it to its name in the
  // extraction folder, and the emptied staged folders go.
  if (ok) ok = PlaceUnpacked(archivePath, stagingFd, archive.entries, options);
  ::close(stagingFd);
  if (ok && ::unlinkat(folderFd_, kStagingName, AT_REMOVEDIR) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, cannot remove its staging folder in %s: %s",
           archivePath.c_str(), path_.c_str(), GetErrorString(errno).c_str());
    ok = false;
  }
  return ok;
}

bool ArchiveExtraction::PlaceUnpacked(const std::string& archivePath, int stagingFd,
                                      const std::vector<ArchiveEntry>& entries, const UnpackOptions& options) {
  AbandonPoll poll(options.abandon);
  std::string error = CompareUnpackedTree(stagingFd, entries, options.maxDepth, options.abandon);
  PlacedNode top;
  if (error.empty() && !poll.Abandoned(true) && PlanPlacement(entries, top, error) &&
      PlaceChildren(stagingFd, folderFd_, top, poll, error)) {
    std::ostringstream report;
    if (!poll.Abandoned(true) && ops_->RemoveContents(stagingFd, path_ + "/" + kStagingName + "/", "", report)) {
      return true;
    }
    if (!poll.Abandoned()) error = "its staging folder cannot be emptied:\n" + report.str();
  }
  if (poll.Abandoned() || error == kAbandoned) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to unpack recording archive %s, the load was abandoned", archivePath.c_str());
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to load archive %s, %s", archivePath.c_str(), error.c_str());
  }
  return false;
}

std::string CompareUnpackedTree(int folderFd, const std::vector<ArchiveEntry>& entries, int maxDepth,
                                const std::function<bool()>& abandon) {
  // By path, looked up once for each listed entry.
  std::unordered_map<std::string, Found> found;
  found.reserve(entries.size() + 1);
  AbandonPoll poll(abandon);
  if (!ListTree(folderFd, "", maxDepth, entries.size(), poll, found)) {
    return poll.Abandoned() ? kAbandoned : "its unpacked files cannot be read back";
  }
  std::set<std::string> folders;  // met already: a folder may be listed twice
  for (const ArchiveEntry& entry : entries) {
    if (poll.Abandoned()) return kAbandoned;
    const std::string written = Trimmed(entry.written);
    const auto there = found.find(written);
    const std::string member = "its member " + PrintableText(entry.name);
    if (there == found.end() && entry.kind == ArchiveEntryKind::Folder && folders.count(written) != 0) continue;
    if (entry.kind == ArchiveEntryKind::Folder) folders.insert(written);
    if (there == found.end()) return member + " was not unpacked";
    if (there->second.kind != entry.kind) {
      return member + " unpacked as " + KindName(there->second.kind) + ", though it is listed as " +
             KindName(entry.kind);
    }
    if (entry.kind == ArchiveEntryKind::File && there->second.size != entry.size) {
      return member + " unpacked to " + std::to_string(there->second.size) + " bytes, though it lists " +
             std::to_string(entry.size);
    }
    found.erase(there);
  }
  if (!found.empty()) {
    // The first of them by name, whatever order the table holds them in.
    const auto first = std::min_element(found.begin(), found.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    return "unzip wrote " + PrintableText(first->first) + ", which the archive does not list";
  }
  return std::string();
}

std::string NameArchiveInOutput(const std::string& output, int fd, const std::string& archivePath) {
  const std::string name = "/dev/fd/" + std::to_string(fd);
  std::string named;
  size_t start = 0;
  for (size_t at = output.find(name); at != std::string::npos; at = output.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end < output.size() && output[end] >= '0' && output[end] <= '9') continue;  // another descriptor
    named.append(output, start, at - start).append(archivePath);
    start = end;
  }
  return named.append(output, start, std::string::npos);
}

}  // namespace qv
