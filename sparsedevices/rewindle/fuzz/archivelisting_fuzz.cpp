// libFuzzer target: the archive listing on arbitrary bytes, as a file. On
// every archive it accepts, it holds the listing's promises: both paths of
// an entry are clean relative paths (no "", "." or ".." component, no
// leading or trailing '/'), of the same depth, without control bytes; no
// two entries stand at one path, written or meant; the folder holding an
// entry is listed as a folder; no more entries than asked for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archivelisting.h"
#include "logger.h"

namespace {

constexpr uint64_t kMaxEntries = 1000;

// The components of a listed path; traps on any that is not clean.
std::vector<std::string> CleanComponents(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') __builtin_trap();
  std::vector<std::string> parts(1);
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) __builtin_trap();
    if (c == '/') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") __builtin_trap();
  }
  return parts;
}

// Each path once; the kind listed at each.
void Place(std::unordered_map<std::string, qv::ArchiveEntryKind>& at, const std::string& path,
           qv::ArchiveEntryKind kind) {
  if (!at.emplace(path, kind).second) __builtin_trap();
}

void ParentIsAFolder(const std::unordered_map<std::string, qv::ArchiveEntryKind>& at, const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const auto parent = at.find(path.substr(0, slash));
  if (parent == at.end() || parent->second != qv::ArchiveEntryKind::Folder) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_FATAL), true);
  (void)quiet;
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) __builtin_trap();
    done += static_cast<size_t>(wrote);
  }
  std::vector<qv::ArchiveEntry> entries;
  bool tooMany = false;
  std::string error;
  const bool ok = qv::ReadArchiveListing(fd, kMaxEntries, entries, tooMany, error);
  ::close(fd);
  if (!ok) {
    if (error.empty() || !entries.empty()) __builtin_trap();
    return 0;
  }
  if (tooMany) {
    if (!entries.empty()) __builtin_trap();
    return 0;
  }
  if (entries.size() > kMaxEntries) __builtin_trap();
  std::unordered_map<std::string, qv::ArchiveEntryKind> meant;
  std::unordered_map<std::string, qv::ArchiveEntryKind> written;
  for (const qv::ArchiveEntry& entry : entries) {
    if (CleanComponents(entry.name).size() != CleanComponents(entry.written).size()) __builtin_trap();
    if (entry.implied && entry.kind != qv::ArchiveEntryKind::Folder) __builtin_trap();
    Place(meant, entry.name, entry.kind);
    Place(written, entry.written, entry.kind);
  }
  for (const qv::ArchiveEntry& entry : entries) {
    ParentIsAFolder(meant, entry.name);
    ParentIsAFolder(written, entry.written);
  }
  return 0;
}
