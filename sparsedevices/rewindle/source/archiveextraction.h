// ArchiveExtraction: the folder a recording archive is unpacked into, from
// its creation to its removal, and the unzip run that fills it.
//
// The folder is held by descriptor the whole time: the archive's folder is
// opened without following its last component, the extraction folder is
// made there with mkdirat (0700) and opened without following links, and
// nothing resolves its name again. Right after its creation it gets the
// marker file kMarkerName, locked (flock, exclusive) before its name
// appears and for as long as the folder is held; a removal takes the marker
// last, just before the folder, so a removal cut short leaves a marked
// folder. A folder found at the name already is cleared only when it is
// this user's folder with mode 0700 and its marker a regular file of this
// user, mode 0600, with one link, whose lock is free, and the marker locked
// is still the folder's marker; otherwise it is never touched. A removal
// stays on the folder's own mount (a file system mounted inside stays, and
// is named in the report of what stayed).
//
// Unpacking. unzip runs from an argument vector (never a shell) with the
// archive as "/dev/fd/N" (the very file that was listed), standard input
// from /dev/null, in a new session (an encrypted member fails instead of
// prompting), without the UNZIP, UNZIPOPT, ZIPINFO and ZIPINFOOPT
// variables, at the lowest priority (so the thread watching it keeps up
// however busy the machine is), and dies with this process. It writes into
// the staging folder kStagingName, made (0700) inside the extraction
// folder, never at the folder's top, so nothing it writes can replace or
// shadow the marker whatever it makes of the archive's bytes. While it
// runs, the watch (unpackwatch.h) ends its process group as soon as
//   - a file grows past the largest listed member plus the slack (a
//     file-size limit on unzip),
//   - the staged tree, charged in whole blocks, takes more than the listed
//     total plus the slack,
//   - it made more entries, or more folders, than the archive lists, or a
//     folder deeper than allowed,
//   - or the abandon check fires.
// And unzip may use at most `stallCpuSeconds` of processor time without
// writing anything below the staging folder (a reader that spins on bytes
// no check foresaw, such as a bzip2 member cut short): then it ends, and
// the unpack fails naming that bound. Nothing the archive lists sets how
// long unzip may run: as long as it writes, it runs, and what it may write
// is bounded above. Processor time, not time on the clock, so a busy
// machine, which gives unzip (at the lowest priority) little of it, does
// not end a run that makes progress.
// Exit status 0 is success, 1 (warnings, every member processed) as well,
// its warnings logged; anything else fails, a signal that ended unzip
// named (a file-size limit as the bound on the largest member). unzip's
// output names the archive by its path, not "/dev/fd/N".
// Once unzip has ended, the staged tree must hold exactly the listed
// entries, each under the path unzip writes it under (ArchiveEntry::written)
// with its kind and its size, and nothing else (no link, no special file,
// no entry the listing lacks); the first difference fails the unpack,
// named. Then every entry moves from where unzip wrote it straight to its
// name in the extraction folder (renameat2, RENAME_NOREPLACE, by
// descriptor, on the one file system): a subtree whose names all stay
// moves whole; a folder holding an entry that is renamed is made anew
// there and its entries moved into it, each folder opened once. Source
// and target are different trees, so one entry's meant name cannot be
// another's written one. The emptied staged folders are removed by
// descriptor, the staging folder last. The abandon check is asked all
// along the comparison and the moves, so a quit ends those steps too.
// The folder is the program's own whatever modes the archive stores:
// unzip gives each folder its stored mode once it is filled (0555 for a
// read-only one, even 0000), and a folder has to be writable by its owner
// to move to another parent or to be emptied, so the comparison gives each
// staged folder its owner's read, write and search bits back (by
// descriptor) as it reads it (and a file its owner's read bit, so that the
// program and the peers can read it), a folder made anew gets the staged one's
// mode with those bits, and every removal gives them back to the folders
// it empties (ArchiveFolderOps::RemoveContents), a folder an earlier run
// left included.
//
// Threads: one at a time (the owning archive's thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archivefolder.h"
#include "archivelisting.h"

namespace qv {

// The archive as checked: open once, listed from that descriptor, and
// unpacked from it.
struct ListedArchive {
  ListedArchive() = default;
  ListedArchive(const ListedArchive&) = delete;
  ListedArchive& operator=(const ListedArchive&) = delete;
  ~ListedArchive();
  int fd = -1;
  uint64_t total = 0;    // charged, as the size watch measures
  uint64_t largest = 0;  // the largest file's listed size
  std::vector<ArchiveEntry> entries;
  bool tooMany = false;
};

// How an unpack runs and what bounds it.
struct UnpackOptions {
  std::string program = "unzip";  // a name looked up on the search path, or a path
  int maxDepth = 64;              // folders below the top, at most
  uint64_t slackBytes = 0;        // what may be written beyond the listed sizes
  int64_t watchMs = 50;           // the longest a quiet unzip goes unmeasured
  uint64_t stallCpuSeconds = 0;   // the processor time unzip may use writing nothing; 0: no bound
  std::function<bool()> abandon;  // true abandons the unpack; may be empty
};

class ArchiveExtraction {
 public:
  // The marker file at the top of every extraction folder made here.
  static constexpr const char* kMarkerName = ".rewindle-extraction";
  // The folder unzip writes into, inside the extraction folder.
  static constexpr const char* kStagingName = ".rewindle-staging";

  // `ops` is not owned; null: the default ones.
  explicit ArchiveExtraction(ArchiveFolderOps* ops = nullptr);
  // Releases what is held; removes nothing.
  ~ArchiveExtraction();
  ArchiveExtraction(const ArchiveExtraction&) = delete;
  ArchiveExtraction& operator=(const ArchiveExtraction&) = delete;
  // Takes over what `other` holds (which then holds nothing).
  ArchiveExtraction(ArchiveExtraction&& other) noexcept;
  ArchiveExtraction& operator=(ArchiveExtraction&& other) noexcept;

  void SetFolderOps(ArchiveFolderOps* ops) { ops_ = ops != nullptr ? ops : &DefaultArchiveFolderOps(); }

  // Opens the folder of `archivePath` and, when the entry `stem` exists
  // there, clears it as a folder an earlier load left; false (logged,
  // naming why it is not taken for one) otherwise.
  bool Prepare(const std::string& archivePath, const std::string& stem);
  // Makes the marked extraction folder; false (logged) otherwise.
  bool Create(const std::string& archivePath);
  // Unpacks `archive` into the held folder (above); false, logged, when
  // anything failed (what was unpacked stays for the caller to remove).
  bool Unpack(const std::string& archivePath, const ListedArchive& archive, const UnpackOptions& options);

  // The held folder still has its name and its marker.
  bool InPlace() const;
  // Empties the held folder, the marker and its lock kept.
  bool Empty(std::string& report);
  // Removes what a failed load made: the folder is emptied through its
  // descriptor (whatever took the marker's name included) and removed
  // while its name still gives it. False, with what stayed in `report`.
  bool RemoveFailed(std::string& report);
  // Removes the folder at an unload: only a folder still at its name is
  // emptied and removed. One moved away is left as it is, and another
  // entry at the name is left and named in `left`; both count as removed.
  // False, with what stayed in `report`, when anything of ours stayed.
  bool Remove(std::string& report, std::string& left);
  // Closes every descriptor held.
  void Release();

  bool IsHeld() const { return folderFd_ >= 0; }
  int FolderFd() const { return folderFd_; }
  const std::string& Path() const { return path_; }

 private:
  bool ClearLeftover(const std::string& archivePath, std::string& notOurs);
  // Removes the folder by descriptor; `anyMarker`: whatever is at the
  // marker's name goes as well.
  bool RemoveHeld(bool anyMarker, std::string& report);
  bool AtItsName() const;
  // Compares the staged tree with `entries`, moves each entry to its name
  // in the held folder and empties the staging folder; false, logged,
  // otherwise (also once the load is abandoned).
  bool PlaceUnpacked(const std::string& archivePath, int stagingFd, const std::vector<ArchiveEntry>& entries,
                     const UnpackOptions& options);

  int parentFd_ = -1;
  int folderFd_ = -1;
  int markerFd_ = -1;
  FolderIdentity identity_;
  FolderIdentity markerIdentity_;
  std::string stem_;
  std::string path_;
  ArchiveFolderOps* ops_;  // not owned
};

// Compares the tree below `folderFd` with `entries` (each by its written
// path, kind and size); "" when they match, otherwise the first difference
// as a sentence that can follow "Failed to load archive <path>, ".
// Descends at most `maxDepth` folders, each folder of this user that lacks
// its owner's read, write or search bit given them as it is read, each
// file that lacks its owner's read bit given that.
// A folder listed twice is one folder. `abandon` (may be empty) is asked
// as it goes: once it says so, the result is "the load was abandoned".
std::string CompareUnpackedTree(int folderFd, const std::vector<ArchiveEntry>& entries, int maxDepth,
                                const std::function<bool()>& abandon = {});

// unzip's output with every "/dev/fd/<fd>" replaced by `archivePath`.
std::string NameArchiveInOutput(const std::string& output, int fd, const std::string& archivePath);

}  // namespace qv
