// The file-system side of unpacking an archive: the folder it is unpacked
// into, held by descriptor from its creation to its removal, so that a
// link swapped in for it (or for the archive's own folder) can redirect
// neither the unpacking nor the removal.
//
// ArchiveFolderOps is the seam for the steps that change the file system
// (creating the folder, removing its contents and the folder itself); the
// Linux implementation is the default and tests replace single steps (for
// example a removal that fails, which permissions cannot arrange for root).
//
// Threads: any; these keep no state.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace qv {

// The entry exists and is a regular file (links followed).
bool IsRegularFileAt(const std::string& path);
// The entry exists in any form (links not followed).
bool EntryExists(const std::string& path);

// Opens the folder `path` (its last component is not followed, a trailing
// '/' is ignored); -1 with `error` set otherwise. The descriptor is the
// caller's to close.
int OpenFolderNoFollow(const std::string& path, std::string& error);
// Opens the folder `name` inside `parentFd` without following a link; -1
// with `error` set otherwise.
int OpenFolderAt(int parentFd, const std::string& name, std::string& error);

// Nothing is at `relative` (a lexically clean path) below `folderFd`: the
// entry, or one of the folders on its way, does not exist. An entry that is
// there in any form (a link included) is not absent.
bool IsAbsentBeneath(int folderFd, const std::string& relative);

// Device and inode of an entry, links not followed.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
// The identity of `name` inside `parentFd`; false when it is not there.
bool GetIdentityAt(int parentFd, const std::string& name, FolderIdentity& identity);

// A listing of the folder `folderFd` through a descriptor of its own (the
// caller closes it with closedir); null when it cannot be opened.
DIR* OpenFolderListing(int folderFd);

// The sizes of every regular file below `folderFd` added up, descending at
// most `maxDepth` folders (one descriptor per level); false when the walk
// fails or goes deeper.
bool SumFolderSize(int folderFd, int maxDepth, uint64_t& bytes);

// Checks the open entry `fd` for what only this user's own extraction made:
// owned by the effective user, its permission bits exactly `mode`, and,
// for a regular file, a single link (not a hard link to a file elsewhere).
// `kind` is S_IFDIR or S_IFREG. False with `why` otherwise.
bool IsOwnPrivateEntry(int fd, mode_t kind, mode_t mode, std::string& why);

// Creates the regular file `name` inside `folderFd` (mode 0600, failing when
// anything is there) so that it is already locked (flock, exclusive) when
// its name appears: it is made unnamed (O_TMPFILE) in the folder, locked,
// then linked into place. Where the file system cannot make unnamed files
// (or `unnamedFirst` is false) it is made under a temporary name in the
// folder, locked, linked to `name`, and the temporary name removed (the
// folder is private, so no one else can see the temporary name). The
// descriptor, read-write and holding the lock, is the caller's; -1 with
// `error` set otherwise.
int CreateLockedFileAt(int folderFd, const std::string& name, bool unnamedFirst, std::string& error);

// Removes the entry `name` inside `parentFd` (not a folder) only while it is
// still the entry `identity` describes; a name no longer there counts as
// removed. False, with `error` saying why, when another entry took its place
// (left as it is) or the removal failed.
bool RemoveEntryAt(int parentFd, const std::string& name, const FolderIdentity& identity, std::string& error);

class ArchiveFolderOps {
 public:
  virtual ~ArchiveFolderOps() = default;
  // Creates `name` inside `parentFd` (mode 0700 whatever the umask, failing
  // when anything is there) and opens it without following links; the
  // opened folder must belong to this user and be closed to everyone else.
  // -1 with `error` set otherwise (a folder it created and then refused is
  // removed again).
  virtual int CreatePrivateFolderAt(int parentFd, const std::string& name, std::string& error);
  // Removes everything inside `folderFd` but the entry `keep` at its top
  // (links removed, never followed; a mount point inside, and all under it,
  // stays); `displayPath` names the folder in the report of what stayed.
  // The folder is this program's own, whatever modes an archive stored
  // into it: each folder of this user in it that lacks its owner's read,
  // write or search bit gets them back, by descriptor, before it is
  // emptied.
  virtual bool RemoveContents(int folderFd, const std::string& displayPath, const std::string& keep,
                              std::ostream& report);
  // Removes the empty folder `name` inside `parentFd`, only when it is
  // still the entry `identity` describes; a name no longer there counts as
  // removed. Otherwise nothing is touched and `error` says why.
  virtual bool RemoveFolderAt(int parentFd, const std::string& name, const FolderIdentity& identity,
                              std::string& error);
};

// The Linux implementation, shared by every archive that is given no other.
ArchiveFolderOps& DefaultArchiveFolderOps();

}  // namespace qv
