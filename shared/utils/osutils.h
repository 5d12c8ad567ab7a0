// Operating-system and path utilities: the file system, the environment and
// thread names. Child processes (process.h), named shared memory and mutexes
// (sharedmem.h, sharedmutex.h) and the playback archive's folder
// (archivefolder.h) have boundaries of their own.
//
// Paths are std::string. On input both '/' and '\' count as separators; the
// separator this code appends is always '/'. Directories returned here end
// with a separator, so callers append file names directly.
//
// Nothing here throws for an operating-system failure: results are false, an
// empty list, the unchanged input or a fallback directory, as stated per
// function. The executable path, executable name, search list, page size,
// home and configuration directories are computed once per process and then
// served from memory (the configuration directory only once it was created).
// Thread names live in a per-thread buffer of 255 characters.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace qv {

// ---- Paths and names (no file-system access unless stated) ----

// False for ""; with ch != 0 whether the last char is ch, else whether it is
// '/' or '\'.
bool EndsWithSeparator(const std::string& path, char ch = 0);
// "./" for ""; the path when it ends with a separator; else path + "/".
std::string EnsureTrailingSeparator(const std::string& path);
// True for a leading '/'.
bool IsAbsolutePath(const std::string& path);
// The path made absolute against the current directory and normalised
// lexically ("." and ".." resolved, repeated separators merged, '/' used
// throughout); it need not exist and links are not resolved. A trailing
// separator is kept. "" stays "".
std::string GetAbsolutePath(const std::string& path);
// toPath relative to fromDirectory ("../" steps up as needed); "" when the
// two share nothing below the root.
std::string GetRelativePath(const std::string& fromDirectory, const std::string& toPath);
// Text after the last '/'; only when there is no '/', after the last '\'.
std::string GetFileName(const std::string& path);
// Path up to and including the last '/' (else the last '\'); "./" for none.
std::string GetDirectoryName(const std::string& path);
// Path cut before its last '.' (anywhere); unchanged without '.'.
std::string StripExtension(const std::string& path);
// name unchanged when it holds a '.' anywhere, else name + extension.
std::string AddExtensionIfMissing(const std::string& name, const std::string& extension);

// ---- Well-known directories ----

// The current directory with a trailing '/'; "./" (and an error record) when
// it cannot be read.
std::string GetCurrentWorkingDirectory();
// Full path of the running executable (/proc/self/exe), no trailing '/'.
const std::string& GetExecutablePath();
// GetFileName(GetExecutablePath()).
const std::string& GetExecutableName();
// GetDirectoryName(GetExecutablePath()).
std::string GetExecutableDirectory();
// $QV_VEK_DATA (with a trailing separator), else <exe dir>data/, else
// <exe dir>../data/ (the first that is a directory), else "data/".
std::string GetDataDirectory();
// $USERPROFILE, else $HOME (first non-empty), else the absolute current
// directory; with a trailing separator.
std::string GetUserHomeDirectory();
// <home>.config/vedad/, created (mode 0700) when missing. When a level
// cannot be created, a message goes to stderr, the level above is returned
// and the next call tries again.
std::string GetUserConfigDirectory();
// $QV_VEK_TEST with a trailing separator, else "test/".
std::string GetTestDirectory();
// Whether QV_VEK_TEST is set (an empty value counts).
bool IsTestEnvironment();

// ---- Executable search ----

// The executable's directory, then $PATH (else $Path) split at ':', empty
// entries kept.
std::vector<std::string> GetSearchPaths();
// Searches `name` (as given, no extension added): an absolute name is
// checked itself, any other is tried as <entry>/<name> for each absolute
// entry in order (empty and relative entries are skipped). A candidate qualifies when it is a regular file with the
// owner-execute bit (executable) or owner-read bit (otherwise). On success
// `found` is the absolute candidate.
bool FindExecutable(const std::vector<std::string>& searchList, const std::string& name,
                    bool executable, std::string& found);
// name when absolute; else the program of that name in the executable's
// directory, when that directory and the file are owned by root or by the
// user running this program and writable by no one else (otherwise it is
// skipped with a warning naming it); else the FindExecutable result over
// the absolute PATH entries; else name unchanged.
std::string ResolveExecutablePath(const std::string& name);
// {".so"}.
std::vector<std::string> GetSharedLibraryExtensions();
// GetSearchPaths().
std::vector<std::string> GetSharedLibrarySearchPaths();

// ---- Files and directories ----

// The entry exists and is not a directory (links followed).
bool FileExists(const std::string& path);
// The entry exists and is a directory (links followed).
bool IsDirectory(const std::string& path);
// The entry itself is a symbolic link.
bool IsSymbolicLink(const std::string& path);
// The absolute path of an existing entry with every link, "." and ".."
// resolved (no trailing separator except for "/"); "" when it does not exist.
std::string GetCanonicalPath(const std::string& path);
// One trailing separator ignored. True when a directory is there or was
// created (one level, `mode` before the umask); false when anything else is
// there or creation failed.
bool CreateDirectoryIfMissing(const std::string& path, unsigned mode = 0777);
bool RemoveEmptyDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames without ever replacing an existing `to`.
bool RenameFile(const std::string& from, const std::string& to);
// Entry names of `directory` without "." and "..", in system order; empty
// when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& directory);
// Removes the tree at `path`. Links are removed, never followed. Every entry
// that cannot be removed is written to `report` as "<path> (failed to
// remove)" or "<path> (unknown file)", one per line, and its directory and
// those above it stay. A missing path or a non-directory gives true.
bool RemoveRecursively(const std::string& path, std::ostream& report);
// Empties the directory open as `dirFd` (the directory itself stays). Links
// are removed, never followed, and the walk holds a few descriptors whatever
// the depth: it steps down by descriptor, closing the level above, and back
// up through "..", checking that it arrives where it came from. When it does
// not (the tree was moved while it was being removed), the walk stops there
// and touches nothing more. Every failure is written to `report` as for
// RemoveRecursively, named `displayPath` + the entry's relative path, and the
// walk goes on with what it can remove. The walk stays on the directory's
// own mount: a folder that is a mount point (another device, or the root of
// a mount of the same file system) is not entered and stays with all under
// it, reported as "<path>/ (a mount point, left as it is)". An entry named
// `keep` directly inside the directory stays and is not reported. True only
// when the directory is empty at the end (but for `keep`).
// With `ownerAccess` the walk takes the tree for this user's own, whatever
// modes were stored into it: a folder of this user (the top one included)
// that lacks its owner's read, write or search bit gets them before it is
// emptied, through a descriptor opened on it once (OpenOwnDirectoryAt),
// never by its name again. Folders of other users are left as they are.
bool RemoveContentsAt(int dirFd, const std::string& displayPath, std::ostream& report,
                      const std::string& keep = std::string(), bool ownerAccess = false);
// Opens the folder `name` inside the directory open as `parentFd`, without
// following a link, for reading, and gives it its owner's read, write and
// search bits when it is this user's and lacks one: it is opened once as a
// path (O_PATH, which needs no permission on the folder itself), its mode
// changed through that descriptor (/proc/self/fd), and opened for reading
// from it, so the name is looked up once. `info` gets the opened folder's
// status. -1 with errno set otherwise (ENOTDIR for a link or a file).
int OpenOwnDirectoryAt(int parentFd, const std::string& name, struct stat& info);
// Gives the regular file `name` inside `parentFd` its owner's read bit when
// it is this user's and lacks it, through a descriptor opened on it once
// (O_PATH, no link followed). False with errno set otherwise (EINVAL for
// anything but a regular file).
bool GiveOwnFileReadAt(int parentFd, const std::string& name);
// Opens `relative` below the directory open as `dirFd` with `flags`
// (O_CLOEXEC added) without ever leaving it: no symbolic link is followed on
// the way or at the end, and an empty path, an absolute path or a ".." that
// climbs above the directory is refused. Returns the descriptor, or -1 with
// `error` a sentence naming the path and the reason. openat2 does it where
// the kernel has it; without it, or where a filter refuses it (EPERM), the
// path is walked one component at a time; a rename race it reports
// (EAGAIN) is retried.
int OpenBeneath(int dirFd, const std::string& relative, int flags, std::string& error);
// OpenBeneath for reading a regular file: the kind is checked on an O_PATH
// descriptor first, so a device node or FIFO is never opened, and a regular
// file is then opened for reading through that descriptor
// (/proc/self/fd), not by its name again. Anything but a regular file is
// refused.
int OpenRegularFileBeneath(int dirFd, const std::string& relative, std::string& error);
// What ReadRegularFile found.
enum class ReadFileResult {
  kOk,
  kUnreadable,  // missing, no permission, or a read error (errno set)
  kNotRegular,  // a directory, device, FIFO or socket: nothing was read
  kTooLarge,    // more than maxBytes: `text` holds the first maxBytes + 1
};
// Reads the regular file at `path` whole into `text`, at most `maxBytes`
// bytes. The kind of file is checked on the opened descriptor (opened
// without blocking, so a FIFO cannot hold the call up) before anything is
// read; links are followed.
ReadFileResult ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& text);
// Free bytes available to this user on the file system holding `path` (or
// its nearest existing parent).
bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes);
// fopen that other processes may share; mode as for fopen ('t' ignored, 'x'
// refuses an existing file, 'n' refuses a link as the last component); the
// descriptor is close-on-exec. A file that
// has to be created gets `createMode` (before the umask). Null (errno set)
// on failure.
FILE* OpenSharedFile(const std::string& path, const char* mode, unsigned createMode = 0666);
// Flushes `stream` and sets the file's size to `size`, positioned there.
bool TruncateFile(FILE* stream, int64_t size);
// Exclusive lock on the whole file behind `stream`, an open-file-description
// lock: it excludes other processes and other opens in this process, and the
// kernel drops it when the file is closed. INT64_MAX waits without limit; 0
// or any negative value makes exactly one attempt; otherwise retries about
// every millisecond until the timeout. `timedOut` (optional) is cleared, and set when time ran out.
bool LockFile(FILE* stream, int64_t timeoutSeconds, bool* timedOut = nullptr);
bool UnlockFile(FILE* stream);

// ---- System queries and threads ----

// The system's text for an errno value; "Error code <n> (<hex>)" when it has
// none.
std::string GetErrorString(int code);
// Kernel release major.minor; false (both 0) when unreadable.
bool GetOSVersion(uint32_t& major, uint32_t& minor);
// "Linux".
std::string GetOSName();
size_t GetPageSize();
// One page for 0, else n rounded up to a multiple of the page size.
size_t RoundUpToPageSize(size_t n);
// errno of the last socket call.
int GetLastSocketError();
// "<GetStackTrace not implemented>".
std::string GetStackTrace();
// True: console input may be read.
bool IsInteractiveConsole();
// Names the calling thread (kept to 255 characters; the system's thread name
// gets the first 15).
void SetThreadName(const std::string& name);
// Lets the kernel wake the calling thread at most `ns` after a timer it
// sleeps on expires (the default allows 50 us). A thread that paces itself
// at a fine rate asks for a small slack; false when the kernel refused.
bool SetThreadTimerSlackNs(unsigned long ns);
// The calling thread's name; an unnamed thread is first given its numeric id.
std::string GetCurrentThreadName();
// Called by a new worker thread right after naming itself.
void ThreadStartHook();

// ---- Test hooks ----

// Forgets every cached value, so the next call recomputes it from the
// environment. References returned by GetExecutablePath/GetExecutableName
// before the call become invalid.
void ResetOsUtilsCachesForTesting();
// Pretends the executable lives at `path` (empty: the real one again).
void SetExecutablePathForTesting(const std::string& path);
// Makes OpenBeneath walk the path one component at a time, as it does on a
// kernel without openat2 (false: back to the system call where there is one).
void SetOpenBeneathWalkForTesting(bool walk);

}  // namespace qv
