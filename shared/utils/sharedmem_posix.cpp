// Linux named shared memory (see sharedmem_posix.h).
#include "sharedmem_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "logger.h"
#include "osutils.h"

namespace qv {
namespace {

// Presence lock on byte 0, open/close guard on byte 1. FILE blocks outlive
// their holders; PAGEFILE blocks vanish with the last one.
constexpr NamedObjectFile::Layout kFileLayout{0, 1, false};
constexpr NamedObjectFile::Layout kPageFileLayout{0, 1, true};

// With 4096-byte pages, a size of 1024 is rounded to 4096 and gives the suffix "_4096".
std::string Suffix(uint64_t allocation) { return "_" + std::to_string(allocation); }

uint64_t PageRounded(uint64_t size) { return RoundUpToPageSize(static_cast<size_t>(size)); }

// Returns 0 or an errno value. Bytes below the new length keep their contents and added bytes read
// as zero, which the callers rely on both to preserve and to clear blocks.
int Truncate(int fd, uint64_t length) {
  // off_t is signed, so a larger length would turn negative in the cast.
  if (length > static_cast<uint64_t>(LLONG_MAX)) return EFBIG;
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The rest of a backing file's name after "<base>_": the whole of it must
// read as a decimal signed 32-bit number (leading blanks and a sign allowed).
bool IsAllocationSuffix(const std::string& rest) {
  const char* begin = rest.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  // Steps over a single sign, so "+-5" fails the digit test below. That test also stops other
  // white space, such as a newline, which strtoll would skip by itself.
  const char* digits = begin + ((*begin == '+' || *begin == '-') ? 1 : 0);
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would reject
  // a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // "4096" passes, while "4096.bak" stops at the dot and fails. Comparing end with the string's
  // size also catches a NUL inside the name, where *end alone would look like the end.
  return errno == 0 && *end == '\0' && end == rest.c_str() + rest.size() && value >= INT32_MIN &&
         value <= INT32_MAX;
}

}  // namespace

// The empty name makes Create and Open fail, so such an object can never hold a block.
SharedMemoryPosix::SharedMemoryPosix() : SharedMemoryPosix("", 0, DEFAULT) {}

SharedMemoryPosix::SharedMemoryPosix(const std::string& name, uint64_t size, Type type)
    : SharedMemory(name, size, type), file_(type == FILE ? kFileLayout : kPageFileLayout) {
  if (type == FILE) filePath_ = GetUserConfigDirectory() + SafeObjectFileName(name);
}

SharedMemoryPosix::~SharedMemoryPosix() { Close(); }

// The allocation matters for FILE only. A PAGEFILE name has one file whatever the size, which is
// why Resize changes that file in place instead of switching to another.
std::string SharedMemoryPosix::BackingFilePath(uint64_t allocation) const {
  if (type_ == FILE) return filePath_ + Suffix(allocation);
  const std::string dir = GetSharedMemoryDirectory();
  return dir.empty() ? dir : dir + SafeObjectFileName(name_) + ".shm";
}

bool SharedMemoryPosix::Exists() const {
  if (name_.empty()) {
    QV_LOG(LOG_LEVEL_ERROR, "can't test existence of unnamed shared memory");
    return false;
  }
  // One constant serves both types because both layouts keep presence on byte 0. Changing only one
  // of them would break this test.
  return IsNamedFileHeld(BackingFilePath(PageRounded(size_)), kFileLayout.presenceByte);
}

// The file can already be open here after a failed Open, which leaves it open without the presence
// lock. It is then reused, with a warning.
bool SharedMemoryPosix::CreateFileBlock() {
  if (!file_.IsOpen()) {
    if (file_.OpenFile(BackingFilePath(allocatedSize_), true) != 0) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to create file for shared memory at path %s", filePath_.c_str());
      return false;
    }
  } else {
    QV_LOG(LOG_LEVEL_WARNING, "shared memory '%s' of type FILE has a file already open", name_.c_str());
  }
  return SizeAndHoldFile(allocatedSize_);
}

bool SharedMemoryPosix::SizeAndHoldFile(uint64_t allocation) {
  // A FILE block's allocation is part of its file name, so a surviving file normally has this
  // length already and keeps its contents.
  int error = Truncate(file_.fd(), allocation);
  if (error != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to allocate %llu bytes for shared memory file at path %s (%s)",
           static_cast<unsigned long long>(allocation), filePath_.c_str(), GetErrorString(error).c_str());
    file_.Close();
    return false;
  }
  error = file_.Acquire(false);
  if (error != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Couldn't create shared memory '%s' (%s)", name_.c_str(),
           GetErrorString(error).c_str());
    file_.Close();
    return false;
  }
  return true;
}

// The steps share one error value: the first failure skips the rest and ends in the common close
// and log below. An empty name becomes EINVAL before any file is opened.
bool SharedMemoryPosix::OpenPageFile(bool create) {
  int error = 0;
  const std::string dir = GetSharedMemoryDirectory(&error);
  if (error == 0 && name_.empty()) error = EINVAL;
  if (error == 0) error = file_.OpenFile(dir + SafeObjectFileName(name_) + ".shm", create);
  if (error == 0) {
    const uint64_t allocation = allocatedSize_;
    // The first holder starts from zeroes, also over a file that a holder
    // which died left behind. Later holders find the block as it is.
    error = file_.Acquire(!create, [allocation](int fd, bool firstHolder) {
      if (!firstHolder) return 0;
      // Cutting to zero first discards the old bytes. Setting a leftover 4096-byte file straight
      // to 4096 would change nothing and leave its stale contents visible.
      const int cleared = Truncate(fd, 0);
      return cleared != 0 ? cleared : Truncate(fd, allocation);
    });
  }
  if (error != 0) {
    file_.Close();
    if (create) {
      QV_LOG(LOG_LEVEL_ERROR, "Couldn't create shared memory '%s' (%s)", name_.c_str(),
             GetErrorString(error).c_str());
    } else {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to open shared memory '%s' (%s)\n", name_.c_str(),
             GetErrorString(error).c_str());
    }
    return false;
  }
  return true;
}

bool SharedMemoryPosix::Create() {
  if (file_.IsAcquired()) {
    QV_LOG(LOG_LEVEL_ERROR, "shared memory '%s' already open", name_.c_str());
    return true;
  }
  // Must be set before the helpers run, since both take the length from this field.
  allocatedSize_ = PageRounded(size_);
  return type_ == FILE ? CreateFileBlock() : OpenPageFile(true);
}

bool SharedMemoryPosix::Open() {
  allocatedSize_ = PageRounded(size_);
  if (type_ == FILE && !file_.IsOpen()) {
    // The file is created when absent, even though this is Open. Whether the block counts as
    // existing is decided by Acquire(true) below, not by the presence of a file.
    if (file_.OpenFile(BackingFilePath(allocatedSize_), true) != 0) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to create file for shared memory at path %s", filePath_.c_str());
      return false;
    }
  }
  if (file_.IsAcquired()) {
    QV_LOG(LOG_LEVEL_ERROR, "shared memory '%s' already open", name_.c_str());
    return true;
  }
  if (type_ != FILE) return OpenPageFile(false);
  const int error = name_.empty() ? EINVAL : file_.Acquire(true);
  if (error != 0) {
    // The backing file stays open until Close.
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open shared memory '%s' (%s)\n", name_.c_str(),
           GetErrorString(error).c_str());
    return false;
  }
  return true;
}

void* SharedMemoryPosix::Attach(Access access) {
  if (!file_.IsAcquired()) return nullptr;
  if (access == None) {
    QV_LOG(LOG_LEVEL_ERROR, "Passing Access==None to SharedMemory::Attach, returning nullptr");
    return nullptr;
  }
  if (access != Read && access != ReadWrite && access != Write) {
    QV_LOG(LOG_LEVEL_ERROR, "Unknown shared memory access %u for '%s', returning nullptr",
           static_cast<unsigned>(access), name_.c_str());
    return nullptr;
  }
  // A different access needs a new mapping, so pointers into the old view become invalid. If the
  // new mapping then fails, the object is left with no view at all.
  if (view_ != nullptr && access_ != access) Detach();
  if (view_ != nullptr) return view_;

  // mmap refuses a length of 0, so a block of size 0 is mapped over its whole allocation of one
  // page.
  const uint64_t length = size_ != 0 ? size_ : allocatedSize_;
  struct stat info {};
  std::string problem;
  if (::fstat(file_.fd(), &info) != 0) {
    problem = GetErrorString(errno);
  } else if (static_cast<uint64_t>(info.st_size) < length) {
    // Mapping past the end of the file would fault on first touch.
    problem = "the block holds only " + std::to_string(info.st_size) + " bytes";
  } else if (length > SIZE_MAX) {
    problem = GetErrorString(EFBIG);
  }
  void* view = MAP_FAILED;
  if (problem.empty()) {
    const int protection = access == Read ? PROT_READ : PROT_READ | PROT_WRITE;
    // MAP_SHARED lets the other holders see what is written here; a private mapping would keep the
    // changes in this process.
    view = ::mmap(nullptr, static_cast<size_t>(length), protection, MAP_SHARED, file_.fd(), 0);
    if (view == MAP_FAILED) problem = GetErrorString(errno);
  }
  if (view == MAP_FAILED) {
    QV_LOG(LOG_LEVEL_ERROR, "Couldn't map shared memory of size %llu '%s' (%s)",
           static_cast<unsigned long long>(size_), name_.c_str(), problem.c_str());
    return nullptr;
  }
  view_ = view;
  // Kept for munmap, because the mapped length differs from size_ when size_ is 0.
  viewLength_ = length;
  access_ = access;
  return view_;
}

bool SharedMemoryPosix::Detach() {
  if (view_ == nullptr) return false;
  ::munmap(view_, static_cast<size_t>(viewLength_));
  view_ = nullptr;
  viewLength_ = 0;
  access_ = None;
  return true;
}

// The result is read before the file is closed, since closing ends the acquired state. The file is
// closed even when the block was not acquired, which releases the one a failed Open left behind.
bool SharedMemoryPosix::Close() {
  Detach();
  const bool wasOpen = file_.IsAcquired();
  file_.Close();
  if (!wasOpen) return false;
  allocatedSize_ = 0;
  return true;
}

bool SharedMemoryPosix::Resize(uint64_t newSize) {
  if (!file_.IsAcquired()) {
    QV_LOG(LOG_LEVEL_ERROR, "Couldn't resize shared memory because it doesn't exist");
    return false;
  }
  if (view_ != nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Couldn't resize shared memory because it was already attached");
    return false;
  }
  const uint64_t newAllocation = PageRounded(newSize);
  // With 4096-byte pages, going from 1024 to 3000 stays at 4096 and changes only size_, while 5000
  // needs 8192 and continues below.
  if (newAllocation == allocatedSize_) {
    size_ = newSize;
    return true;
  }
  if (type_ != FILE) {
    // Every holder shares the one file: it only ever grows, in place, so
    // views that others still map stay valid.
    struct stat info {};
    int error = ::fstat(file_.fd(), &info) != 0 ? errno : 0;
    // Shrinking from 8192 to 4096 leaves the file at 8192 and lowers only this object's own
    // figures.
    if (error == 0 && static_cast<uint64_t>(info.st_size) < newAllocation) {
      error = Truncate(file_.fd(), newAllocation);
    }
    if (error != 0) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to allocate %llu bytes for shared memory file at path %s (%s)",
             static_cast<unsigned long long>(newAllocation), file_.path().c_str(),
             GetErrorString(error).c_str());
      return false;
    }
    size_ = newSize;
    allocatedSize_ = newAllocation;
    return true;
  }

  // The presence lock on the old file is given up before the new file is tried. If a later step
  // fails, the block is closed and size_ still has its old value, so a following Create goes back
  // to the old allocation.
  file_.Close();
  allocatedSize_ = 0;
  if (file_.OpenFile(BackingFilePath(newAllocation), true) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create file for shared memory at path %s", filePath_.c_str());
    return false;
  }
  if (!SizeAndHoldFile(newAllocation)) return false;
  size_ = newSize;
  allocatedSize_ = newAllocation;
  return true;
}

bool SharedMemoryPosix::Delete() {
  // Gives up this object's own presence first; otherwise its file would look held below and be
  // refused with EBUSY.
  Close();
  if (type_ != FILE || filePath_.empty()) return true;
  QV_LOG(LOG_LEVEL_VERBOSE, "Deleting shared memory files with base %s", filePath_.c_str());
  const std::string dir = GetDirectoryName(filePath_);
  const std::string prefix = GetFileName(filePath_) + "_";
  bool result = true;
  for (const std::string& entry : ListDirectory(dir)) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    QV_LOG(LOG_LEVEL_VERBOSE, "Checking %s", entry.c_str());
    // The prefix alone is not enough: for base "a", the file "a_b_4096" of another block also
    // starts with "a_", but its rest "b_4096" is no number and is skipped.
    if (!IsAllocationSuffix(entry.substr(prefix.size()))) continue;
    const std::string path = dir + entry;
    // A block that another process still holds is not pulled from under it.
    const int error = IsNamedFileHeld(path, kFileLayout.presenceByte)
                          ? EBUSY
                          : (::unlink(path.c_str()) == 0 ? 0 : errno);
    if (error != 0) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to delete shared memory file %s (%s)", path.c_str(),
             GetErrorString(error).c_str());
      // One failure does not stop the loop; the remaining files are still tried and the result
      // stays false.
      result = false;
    }
  }
  return result;
}

}  // namespace qv
