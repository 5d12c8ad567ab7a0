#include "archivelisting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <unordered_set>

#include "osutils.h"

namespace qv {
namespace {

// DOS attribute of a folder.
constexpr uint32_t kDosFolder = 0x10;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

ArchiveEntryKind KindOf(const std::string& name, uint8_t host, uint32_t attributes) {
  if (!name.empty() && name.back() == '/') return ArchiveEntryKind::Folder;
  const uint32_t mode = attributes >> 16;
  switch (mode & S_IFMT) {
    case 0: break;
    case S_IFREG: return ArchiveEntryKind::File;
    case S_IFDIR: return ArchiveEntryKind::Folder;
    case S_IFLNK: return ArchiveEntryKind::Link;
    default: return ArchiveEntryKind::Other;
  }
  if (host != ZIP_OPSYS_UNIX && (attributes & kDosFolder) != 0) return ArchiveEntryKind::Folder;
  return ArchiveEntryKind::File;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + parts[i];
  return path;
}

}  // namespace

uint64_t ChargedBytes(uint64_t size) {
  if (size == 0) return kChargedBlockBytes;
  const uint64_t blocks = size / kChargedBlockBytes + (size % kChargedBlockBytes != 0 ? 1 : 0);
  return blocks > UINT64_MAX / kChargedBlockBytes ? UINT64_MAX : blocks * kChargedBlockBytes;
}

std::vector<std::string> MemberNameComponents(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.push_back(name[i]);
    }
  }
  return parts;
}

bool ReadArchiveListing(int fd, uint64_t maxEntries, std::vector<ArchiveEntry>& entries, bool& tooMany,
                        std::string& error) {
  entries.clear();
  tooMany = false;
  // libzip owns what it is given: a duplicate, so the caller's descriptor
  // stays open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    error = GetErrorString(errno);
    return false;
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(copy, ZIP_CHECKCONS, &code));
  if (!archive) {
    ::close(copy);
    error = ZipErrorText(code);
    return false;
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) {
    error = zip_strerror(archive.get());
    return false;
  }
  if (static_cast<uint64_t>(count) > maxEntries) {
    tooMany = true;
    return true;
  }
  std::unordered_set<std::string> folders;  // every folder path unpacking makes
  std::vector<std::string> implied;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    uint8_t host = 0;
    uint32_t attributes = 0;
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE) || stat.name == nullptr ||
        zip_file_get_external_attributes(archive.get(), index, 0, &host, &attributes) != 0) {
      error = "its entry " + std::to_string(index) + " cannot be read: " + zip_strerror(archive.get());
      entries.clear();
      return false;
    }
    ArchiveEntry entry;
    entry.name = stat.name;
    entry.written = entry.name;
    entry.size = stat.size;
    entry.kind = KindOf(entry.name, host, attributes);
    const std::vector<std::string> parts = MemberNameComponents(entry.name);
    const size_t parents = entry.kind == ArchiveEntryKind::Folder ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
    for (size_t depth = 1; depth <= parents; ++depth) {
      std::string folder = Joined(parts, depth);
      const bool own = depth == parts.size();
      if (folders.insert(folder).second && !own) implied.push_back(std::move(folder));
      if (entries.size() + implied.size() > maxEntries) {
        tooMany = true;
        entries.clear();
        return true;
      }
    }
    entries.push_back(std::move(entry));
  }
  // A folder first met as a parent that has its own entry later is not
  // implied after all.
  std::unordered_set<std::string> explicitFolders;
  for (const ArchiveEntry& entry : entries) {
    if (entry.kind == ArchiveEntryKind::Folder) {
      const std::vector<std::string> parts = MemberNameComponents(entry.name);
      explicitFolders.insert(Joined(parts, parts.size()));
    }
  }
  for (std::string& folder : implied) {
    if (explicitFolders.count(folder) == 0) entries.push_back({folder, folder, ArchiveEntryKind::Folder, 0, true});
  }
  if (entries.size() > maxEntries) {
    tooMany = true;
    entries.clear();
  }
  return true;
}

}  // namespace qv
