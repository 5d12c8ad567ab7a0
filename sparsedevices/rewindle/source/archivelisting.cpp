#include "archivelisting.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "archivenames.h"
#include "osutils.h"
#include "stringutils.h"

namespace qv {
namespace {

// DOS attribute of a folder.
constexpr uint32_t kDosFolder = 0x10;

// Record layouts: signatures and fixed sizes.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndBytes = 22;
constexpr size_t kMaxCommentBytes = 0xFFFF;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kZip64EndBytes = 56;
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;
constexpr uint16_t kZip64FieldId = 0x0001;
constexpr uint16_t kUnicodePathFieldId = 0x7075;

// Flag bits: encrypted, strongly encrypted, data descriptor.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kMethodAes = 99;
// The highest "version needed to extract" unzip unpacks (4.6).
constexpr uint8_t kMaxVersionNeeded = 46;


struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

uint16_t Get16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

uint32_t Get32(const std::string& bytes, size_t at) {
  return Get16(bytes, at) | static_cast<uint32_t>(Get16(bytes, at + 2)) << 16;
}

uint64_t Get64(const std::string& bytes, size_t at) {
  return Get32(bytes, at) | static_cast<uint64_t>(Get32(bytes, at + 4)) << 32;
}

// Reads at most `count` bytes at `offset` of `fd` into `out`, `done` of
// them: fewer where the file ends first; false (errno set) if a read fails.
bool ReadUpTo(int fd, uint64_t offset, char* out, size_t count, size_t& done) {
  done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ReadUpTo(int fd, uint64_t offset, size_t count, std::string& out) {
  out.assign(count, '\0');
  size_t done = 0;
  const bool read = ReadUpTo(fd, offset, &out[0], count, done);
  out.resize(done);
  return read;
}

// Reads `count` bytes at `offset` of `fd` into `out` (pread: the
// descriptor's shared offset stays where it is); false if the file ends
// first or a read fails.
bool ReadAt(int fd, uint64_t offset, size_t count, std::string& out) {
  return ReadUpTo(fd, offset, count, out) && out.size() == count;
}

// How often the listing asks the abandon check: every this many entries.
constexpr uint64_t kAbandonEvery = 256;

// A central directory up to this size is read in one go.
constexpr uint64_t kHeldDirectoryBytes = 64 * 1024 * 1024;

// The file `fd`, with the bytes from `start` on held in memory (the central
// directory): reads inside them cost no system call.
struct HeldBytes {
  int fd = -1;
  uint64_t start = 0;
  std::string bytes;
  // The held bytes [at, at + count), or nullptr where they are not all held.
  const char* Find(uint64_t at, uint64_t count) const {
    if (at < start || at - start > bytes.size() || count > bytes.size() - (at - start)) return nullptr;
    return bytes.data() + (at - start);
  }
  bool Read(uint64_t at, size_t count, std::string& out) const {
    if (const char* held = Find(at, count)) {
      out.assign(held, count);
      return true;
    }
    return ReadAt(fd, at, count, out);
  }
};

// The zip data of the file `fd` from `base` on, as a libzip source: the
// archive libzip reads starts there, so a stub in front of it whose
// offsets were never adjusted is not in the way.
struct Window {
  int fd = -1;
  uint64_t base = 0;
  uint64_t size = 0;  // from base to the end of the file
  uint64_t position = 0;
  zip_error_t error;
  const HeldBytes* held = nullptr;  // served from memory where they cover a read
};

zip_int64_t WindowCommand(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  Window& window = *static_cast<Window*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      window.position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t count = std::min<uint64_t>(length, window.size - std::min(window.position, window.size));
      const uint64_t from = window.base + window.position;
      if (const char* held = window.held != nullptr ? window.held->Find(from, count) : nullptr) {
        std::memcpy(data, held, static_cast<size_t>(count));
        window.position += count;
        return static_cast<zip_int64_t>(count);
      }
      size_t done = 0;
      if (!ReadUpTo(window.fd, from, static_cast<char*>(data), static_cast<size_t>(count), done)) {
        zip_error_set(&window.error, ZIP_ER_READ, errno);
        return -1;
      }
      window.position += done;
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) {
        zip_error_set(&window.error, ZIP_ER_INVAL, 0);
        return -1;
      }
      zip_stat_t* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = window.size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&window.error, data, length);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at = zip_source_seek_compute_offset(window.position, window.size, data, length, &window.error);
      if (at < 0) return -1;
      window.position = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(window.position);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&window.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Where the central directory is, from the end record unzip takes.
struct Directory {
  uint64_t base = 0;  // where the zip data starts in the file
  uint64_t offset = 0;  // of the central directory, from base
  uint64_t size = 0;
  uint64_t count = 0;
  // Where the other end signatures in reach lie in the file: each must be
  // the bytes of one of the members.
  std::vector<uint64_t> others;
};

bool Saturated16(uint64_t value) { return value == 0xFFFF; }
bool Saturated32(uint64_t value) { return value == 0xFFFFFFFFu; }

// Finds the end record in the last bytes of the file `fd` (`fileSize`
// long) and the central directory it gives. unzip takes the last end
// signature whose record fits in the file, whatever its fields say, and so
// does this; libzip may take another, so every other signature in reach is
// kept, to be found inside a member's data or refused. An archive whose
// zip64 end record gives another directory than its end record is refused.
bool FindDirectory(int fd, uint64_t fileSize, Directory& directory, std::string& error) {
  const uint64_t reach = std::min<uint64_t>(fileSize, kEndBytes + kMaxCommentBytes);
  std::string tail;
  if (!ReadAt(fd, fileSize - reach, reach, tail)) {
    error = "it cannot be read: " + GetErrorString(errno);
    return false;
  }
  std::vector<uint64_t> found;  // positions in the file, the last first
  for (size_t at = tail.size() >= kEndBytes ? tail.size() - kEndBytes + 1 : 0; at-- > 0;) {
    if (Get32(tail, at) == kEndSignature) found.push_back(fileSize - reach + at);
  }
  if (found.empty()) {
    std::string start;
    if (ReadAt(fd, 0, 4, start) && Get32(start, 0) == kLocalSignature) {
      error = "it is one volume of a split archive, or an archive cut short: it starts as a zip archive but has no "
              "end-of-central-directory record; join the volumes into one file first (`cat take.zip.0* > "
              "take.zip`)";
    } else {
      error = "it is not a zip archive (it has no end-of-central-directory record)";
    }
    return false;
  }
  directory.others.assign(found.begin() + 1, found.end());
  const uint64_t position = found.front();
  const size_t at = static_cast<size_t>(position - (fileSize - reach));
  if (Get16(tail, at + 4) != 0 || Get16(tail, at + 6) != 0) {
    error = "it cannot be read as a zip archive: Multi-disk zip archives not supported; it is the last part of a "
            "split archive, to be joined into one file first (`zip -s 0 take.zip --out whole.zip`)";
    return false;
  }
  if (Get16(tail, at + 8) != Get16(tail, at + 10)) {
    error = directory.others.empty() ? "its end-of-central-directory record gives two different entry counts"
                                     : "it holds more than one end-of-central-directory record";
    return false;
  }
  if (position + kEndBytes + Get16(tail, at + 20) > fileSize) {
    // libzip reads no such record; unzip warns and reads on.
    error = directory.others.empty()
                ? "its end-of-central-directory record's comment runs past the end of the file (was it cut short?)"
                : "it holds more than one end-of-central-directory record";
    return false;
  }
  directory.count = Get16(tail, at + 10);
  directory.size = Get32(tail, at + 12);
  directory.offset = Get32(tail, at + 16);
  std::string locator;
  const bool hasLocator = position >= kZip64LocatorBytes &&
                          ReadAt(fd, position - kZip64LocatorBytes, kZip64LocatorBytes, locator) &&
                          Get32(locator, 0) == kZip64LocatorSignature;
  if (!hasLocator) {
    if (directory.size + directory.offset > position) {
      error = "it is not a zip archive (its end-of-central-directory record gives no directory)";
      return false;
    }
    // A stub in front whose offsets were left as they were: the zip data
    // starts that many bytes in.
    directory.base = position - directory.size - directory.offset;
    return true;
  }
  // The zip64 record is where the locator says (counted from the start of
  // the zip data) or, with a stub in front, right before the locator.
  const uint64_t recorded = Get64(locator, 8);
  std::string record;
  if (!ReadAt(fd, recorded, kZip64EndBytes, record) || Get32(record, 0) != kZip64EndSignature) {
    const uint64_t before = position - kZip64LocatorBytes;
    if (before < kZip64EndBytes || before - kZip64EndBytes < recorded ||
        !ReadAt(fd, before - kZip64EndBytes, kZip64EndBytes, record) || Get32(record, 0) != kZip64EndSignature) {
      error = "its zip64 end-of-central-directory record cannot be found";
      return false;
    }
    directory.base = before - kZip64EndBytes - recorded;
  }
  const uint64_t count = Get64(record, 32);
  const uint64_t size = Get64(record, 40);
  const uint64_t offset = Get64(record, 48);
  if ((!Saturated16(directory.count) && directory.count != count) ||
      (!Saturated32(directory.size) && directory.size != size) ||
      (!Saturated32(directory.offset) && directory.offset != offset)) {
    error = "its zip64 end-of-central-directory record and its end-of-central-directory record give different "
            "directories";
    return false;
  }
  if (directory.base > fileSize || offset > fileSize - directory.base || size > fileSize - directory.base - offset) {
    error = "it is not a zip archive (its zip64 end-of-central-directory record gives no directory)";
    return false;
  }
  // unzip takes whatever lies between the directory and the zip64 record
  // for bytes in front of the zip data, and so reads another directory
  // than the one the record gives.
  if (offset + size != recorded) {
    error = "its zip64 end-of-central-directory record does not follow the central directory it gives";
    return false;
  }
  directory.count = count;
  directory.size = size;
  directory.offset = offset;
  return true;
}

// The spans of the file that the members' data take, to tell whether an
// end signature is one of them: such a signature (a stored zip file's own
// end record, say) is that member's bytes, read by no one as a record.
class DataSpans {
 public:
  void Add(uint64_t start, uint64_t size) {
    spans_.push_back({start, size > UINT64_MAX - start ? UINT64_MAX : start + size});
  }

  // True if every one of `positions` starts a signature inside one span.
  bool HoldsAll(const std::vector<uint64_t>& positions) {
    if (positions.empty()) return true;
    std::sort(spans_.begin(), spans_.end());
    std::vector<uint64_t> reach;  // the furthest end of the spans so far
    for (const auto& span : spans_) reach.push_back(std::max(reach.empty() ? 0 : reach.back(), span.second));
    for (const uint64_t position : positions) {
      const auto after = std::upper_bound(spans_.begin(), spans_.end(), std::make_pair(position, UINT64_MAX));
      if (after == spans_.begin() || reach[static_cast<size_t>(after - spans_.begin()) - 1] < position + 4) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> spans_;  // [start, end)
};

// The bodies of the fields `id` in `extra`; a field that runs past the
// end is not one.
std::vector<std::string> FieldsOf(const std::string& extra, uint16_t id) {
  std::vector<std::string> bodies;
  for (size_t at = 0; at + 4 <= extra.size();) {
    const size_t length = Get16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    if (Get16(extra, at) == id) bodies.push_back(extra.substr(at + 4, length));
    at += 4 + length;
  }
  return bodies;
}

// Where a member's local header and data lie in the file.
struct MemberData {
  uint64_t header = 0;  // the local header's offset
  uint64_t start = 0;   // the data's
  uint64_t compressed = 0;
};

// The sizes a header gives (compressed, uncompressed): saturated 32-bit
// fields are read from the header's zip64 field, the uncompressed size
// first, then the compressed one, as many as are saturated (unzip reads
// them so). `skip` returns how many bytes of the zip64 field they took.
bool HeaderSizes(const std::string& header, size_t compressedAt, const std::string& extra, uint64_t& compressed,
                 uint64_t& uncompressed, size_t& skip) {
  compressed = Get32(header, compressedAt);
  uncompressed = Get32(header, compressedAt + 4);
  skip = 0;
  if (!Saturated32(compressed) && !Saturated32(uncompressed)) return true;
  const std::vector<std::string> zip64 = FieldsOf(extra, kZip64FieldId);
  const std::string body = zip64.empty() ? std::string() : zip64.front();
  for (uint64_t* value : {&uncompressed, &compressed}) {
    if (!Saturated32(*value)) continue;
    if (body.size() < skip + 8) return false;
    *value = Get64(body, skip);
    skip += 8;
  }
  return true;
}

// One central directory entry as stored, with the Unicode Path fields of
// both its headers (libzip applies such a field and keeps it to itself).
struct RawEntry : StoredMemberName {
  uint8_t versionNeeded = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  // Where its data lies as unzip finds it: from the end of the local
  // header on, as many bytes as the central entry gives (a local header
  // with bit 3 clear must give the same).
  MemberData data;
};

// The local header's offset from the zip64 field of a central entry,
// after the `skip` bytes its sizes took.
bool ReadZip64Offset(const std::string& extra, size_t skip, uint64_t& offset) {
  const std::vector<std::string> zip64 = FieldsOf(extra, kZip64FieldId);
  if (zip64.empty() || zip64.front().size() < skip + 8) return false;
  offset = Get64(zip64.front(), skip);
  return true;
}

// The local header is where unzip takes the member's method from, with
// or without a data descriptor: it must be the central entry's. Without a
// data descriptor (flag bit 3 clear) unzip takes its sizes from there as
// well, and they must be the central entry's too; with bit 3 set its sizes
// follow the data and unzip takes the central ones.
bool CheckLocalHeader(const std::string& localHeader, const std::string& localExtra, const RawEntry& entry,
                      uint64_t uncompressed, std::string& error) {
  const std::string shown = PrintableText(entry.name, kLoggedNameBytes);
  if (Get16(localHeader, 8) != entry.method) {
    error = "its member " + shown + " gives another compression method in its local header than in the central "
            "directory";
    return false;
  }
  const uint16_t localFlags = Get16(localHeader, 6);
  if ((localFlags & kFlagDataDescriptor) != 0) return true;
  uint64_t compressed = 0;
  uint64_t localUncompressed = 0;
  size_t skip = 0;
  if (!HeaderSizes(localHeader, 18, localExtra, compressed, localUncompressed, skip) ||
      compressed != entry.data.compressed || localUncompressed != uncompressed) {
    error = "its member " + shown + " gives other sizes in its local header than in the central directory";
    return false;
  }
  return true;
}

// How much of a local header is read at first: its fixed part and a name
// and extra field of up to this many bytes (a longer one takes a second read).
constexpr size_t kLocalReadBytes = 512;

// Reads the central directory entry at `at` (in the file) and its local
// header's extra field; `at` moves past the entry.
bool ReadRawEntry(const HeldBytes& file, const Directory& directory, uint64_t& at, RawEntry& entry,
                  std::string& error) {
  const int fd = file.fd;
  const uint64_t end = directory.base + directory.offset + directory.size;
  std::string header;
  std::string rest;
  if (at + kCentralBytes > end || !file.Read(at, kCentralBytes, header) || Get32(header, 0) != kCentralSignature) {
    error = "its central directory cannot be read";
    return false;
  }
  const size_t nameBytes = Get16(header, 28);
  const size_t extraBytes = Get16(header, 30);
  const size_t commentBytes = Get16(header, 32);
  if (at + kCentralBytes + nameBytes + extraBytes + commentBytes > end ||
      !file.Read(at + kCentralBytes, nameBytes + extraBytes, rest)) {
    error = "its central directory cannot be read";
    return false;
  }
  at += kCentralBytes + nameBytes + extraBytes + commentBytes;
  entry.host = static_cast<uint8_t>(Get16(header, 4) >> 8);
  entry.versionMadeBy = static_cast<uint8_t>(Get16(header, 4) & 0xFF);
  entry.crc = Get32(header, 16);
  entry.versionNeeded = static_cast<uint8_t>(Get16(header, 6) & 0xFF);
  entry.flags = Get16(header, 8);
  entry.method = Get16(header, 10);
  entry.attributes = Get32(header, 38);
  entry.name = rest.substr(0, nameBytes);
  const std::string extra = rest.substr(nameBytes);
  entry.centralExtraBytes = extraBytes;
  entry.centralPaths = FieldsOf(extra, kUnicodePathFieldId);
  uint64_t local = Get32(header, 42);
  uint64_t uncompressed = 0;
  size_t skip = 0;
  // The zip64 field holds the saturated values in this order: sizes, then
  // the local header's offset.
  if (!HeaderSizes(header, 20, extra, entry.data.compressed, uncompressed, skip) ||
      (Saturated32(local) && !ReadZip64Offset(extra, skip, local))) {
    error = "the zip64 field of its member " + PrintableText(entry.name, kLoggedNameBytes) + " cannot be read";
    return false;
  }
  std::string localHeader;
  std::string localExtra;
  entry.data.header = directory.base + local;
  // One read takes the header with its name and extra field as a rule (a
  // read past the end of the file returns less, which is enough when the
  // header fits).
  bool read = local <= UINT64_MAX - directory.base - kLocalBytes &&
              ReadUpTo(fd, entry.data.header, kLocalBytes + kLocalReadBytes, localHeader) &&
              localHeader.size() >= kLocalBytes && Get32(localHeader, 0) == kLocalSignature;
  if (read) {
    const size_t localName = Get16(localHeader, 26);
    const size_t localExtraBytes = Get16(localHeader, 28);
    if (kLocalBytes + localName + localExtraBytes <= localHeader.size()) {
      localExtra = localHeader.substr(kLocalBytes + localName, localExtraBytes);
    } else {
      read = ReadAt(fd, entry.data.header + kLocalBytes + localName, localExtraBytes, localExtra);
    }
  }
  if (!read) {
    error = "the local header of its member " + PrintableText(entry.name, kLoggedNameBytes) + " cannot be read";
    return false;
  }
  entry.localPaths = FieldsOf(localExtra, kUnicodePathFieldId);
  entry.data.start = entry.data.header + kLocalBytes + Get16(localHeader, 26) + Get16(localHeader, 28);
  return CheckLocalHeader(localHeader, localExtra, entry, uncompressed, error);
}

// Why libzip's reading and the raw one differ: another end record, when
// the file has one, else the directory itself.
std::string Inconsistent(const Directory& directory) {
  return directory.others.empty() ? "its central directory cannot be read consistently"
                                  : "it holds more than one end-of-central-directory record";
}

// Whether libzip's name of an entry is that of `raw`: its name as stored,
// or the Unicode Path field of its central header that libzip takes for it.
bool SameName(const zip_stat_t& stat, const RawEntry& raw) {
  if (stat.name == nullptr) return false;
  if (std::strcmp(stat.name, raw.name.c_str()) == 0) return true;
  return std::any_of(raw.centralPaths.begin(), raw.centralPaths.end(), [&](const std::string& field) {
    return field.size() >= 5 && std::strcmp(stat.name, field.substr(5).c_str()) == 0;
  });
}

// What methods are called in messages.
std::string MethodName(uint16_t method) {
  switch (method) {
    case 2:
    case 3:
    case 4:
    case 5: return "Reduce";
    case 7: return "Tokenize";
    case 10: return "PKWARE DCL Implode";
    case 14: return "LZMA";
    case 16: return "IBM z/OS CMPSC";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20:
    case 93: return "Zstandard";
    case 94: return "MP3";
    case 95: return "XZ";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return "method " + std::to_string(method);
  }
}

// The methods unzip unpacks: stored, shrink, implode, deflate, deflate64,
// bzip2.
bool Unpackable(uint16_t method) {
  return method == 0 || method == 1 || method == 6 || method == 8 || method == 9 || method == 12;
}

ArchiveEntryKind KindOf(bool folderName, uint8_t host, uint32_t attributes) {
  if (folderName) return ArchiveEntryKind::Folder;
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

// A member's data as the listing found it, and the name it is shown by.
struct MemberSpan {
  MemberData data;
  std::string meant;  // the path it lands at, made printable only for a refusal
};

// Every member's data must lie where its headers say, apart from the
// others': from its local header to the end of its data, before the next
// member's local header and before the central directory at
// `directoryStart` (so within the file). A member whose data would run on
// is read differently by every reader, and unzip may never end on it.
bool CheckMemberSpans(std::vector<MemberSpan>& spans, uint64_t directoryStart, std::string& error) {
  std::stable_sort(spans.begin(), spans.end(),
            [](const MemberSpan& a, const MemberSpan& b) { return a.data.header < b.data.header; });
  for (size_t i = 0; i < spans.size(); ++i) {
    const MemberData& data = spans[i].data;
    const uint64_t limit = i + 1 < spans.size() ? spans[i + 1].data.header : directoryStart;
    if (data.start <= limit && data.compressed <= limit - data.start) continue;
    error = "the data of its member " + PrintableText(spans[i].meant, kLoggedNameBytes) +
            (i + 1 < spans.size()
                 ? " runs past the local header of its member " + PrintableText(spans[i + 1].meant, kLoggedNameBytes)
                 : std::string(" runs past the start of the central directory"));
    return false;
  }
  return true;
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
                        std::string& error, const std::function<bool()>& abandon) {
  entries.clear();
  tooMany = false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = "it cannot be read: " + GetErrorString(errno);
    return false;
  }
  Directory directory;
  if (!FindDirectory(fd, static_cast<uint64_t>(info.st_size), directory, error)) return false;
  // What the end record gives is held against the caps before anything
  // reads the directory: a count past the cap is refused as it stands,
  // and a directory larger than its entries may take is not read at all.
  if (directory.count > maxEntries) {
    tooMany = true;
    return true;
  }
  const uint64_t mostBytes = std::max<uint64_t>(directory.count, 1) * kMostCentralEntryBytes;
  if (directory.size > mostBytes) {
    error = "its central directory takes " + std::to_string(directory.size) + " bytes, more than the " +
            std::to_string(mostBytes) + " its " + std::to_string(directory.count) + " entries may take";
    return false;
  }
  if (abandon && abandon()) {
    error = kListingAbandoned;
    return false;
  }
  // The central directory is read once, for libzip and for the raw reading
  // below.
  HeldBytes file;
  file.fd = fd;
  file.start = directory.base + directory.offset;
  if (directory.size <= kHeldDirectoryBytes &&
      !ReadAt(fd, file.start, static_cast<size_t>(directory.size), file.bytes)) {
    file.bytes.clear();
  }
  Window window;
  window.held = &file;
  window.fd = fd;
  window.base = directory.base;
  window.size = static_cast<uint64_t>(info.st_size) - directory.base;
  zip_error_init(&window.error);
  struct WindowError {
    zip_error_t& error;
    ~WindowError() { zip_error_fini(&error); }
  } windowError{window.error};
  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* source = zip_source_function_create(WindowCommand, &window, &openError);
  std::unique_ptr<zip_t, ZipCloser> archive(source ? zip_open_from_source(source, ZIP_RDONLY, &openError) : nullptr);
  if (!archive) {
    if (source) zip_source_free(source);
    error = "it cannot be read as a zip archive: " + std::string(zip_error_strerror(&openError));
    if (directory.base > 0) {
      error = "it has " + std::to_string(directory.base) +
              " bytes in front of its zip data (a self-extracting stub?) and cannot be read from there: " +
              zip_error_strerror(&openError) + "; `zip -A` adjusts such an archive";
    }
    zip_error_fini(&openError);
    return false;
  }
  zip_error_fini(&openError);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) {
    error = zip_strerror(archive.get());
    return false;
  }
  if (static_cast<uint64_t>(count) > maxEntries) {
    tooMany = true;
    return true;
  }
  if (static_cast<uint64_t>(count) != directory.count) {
    error = Inconsistent(directory);
    return false;
  }
  MemberPathPlan plan;
  plan.Reserve(static_cast<size_t>(count));
  entries.reserve(static_cast<size_t>(count));
  DataSpans data;
  std::vector<MemberSpan> spans;
  spans.reserve(static_cast<size_t>(count));
  uint64_t at = directory.base + directory.offset;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    if (abandon && index % kAbandonEvery == kAbandonEvery - 1 && abandon()) {
      error = kListingAbandoned;
      entries.clear();
      return false;
    }
    RawEntry raw;
    if (!ReadRawEntry(file, directory, at, raw, error)) {
      entries.clear();
      return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    uint8_t host = 0;
    uint32_t attributes = 0;
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        zip_file_get_external_attributes(archive.get(), index, 0, &host, &attributes) != 0) {
      error = "its entry " + std::to_string(index) + " cannot be read: " + zip_strerror(archive.get());
      entries.clear();
      return false;
    }
    if (host != raw.host || attributes != raw.attributes || !SameName(stat, raw) ||
        ((stat.valid & ZIP_STAT_CRC) != 0 && stat.crc != raw.crc)) {
      error = Inconsistent(directory);
      entries.clear();
      return false;
    }
    if (!directory.others.empty()) data.Add(raw.data.start, raw.data.compressed);
    MemberPath path;
    if (!ResolveMemberPath(raw, path, error)) {
      entries.clear();
      return false;
    }
    std::string meant = JoinedPath(path.meant, path.meant.size());
    const auto shown = [&meant] { return PrintableText(meant, kLoggedNameBytes); };
    const bool encrypted = (raw.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || raw.method == kMethodAes ||
                           ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE);
    if (encrypted) {
      error = "its member " + shown() + " is encrypted; encrypted recordings are not supported";
    } else if (!Unpackable(raw.method)) {
      error = "its member " + shown() + " is compressed with " + MethodName(raw.method) +
              ", which unzip cannot unpack; re-pack the recording with Deflate";
    } else if (raw.versionNeeded > kMaxVersionNeeded) {
      error = "its member " + shown() + " needs zip version " + std::to_string(raw.versionNeeded / 10) + "." +
              std::to_string(raw.versionNeeded % 10) +
              " to unpack, above the 4.6 unzip can do; re-pack the recording with Deflate";
    }
    if (encrypted || !Unpackable(raw.method) || raw.versionNeeded > kMaxVersionNeeded) {
      entries.clear();
      return false;
    }
    spans.push_back({raw.data, meant});
    // The zip data's own folder ("./") is the extraction folder itself.
    if (path.written.empty()) continue;
    ArchiveEntry entry;
    entry.kind = KindOf(path.folder, raw.host, raw.attributes);
    entry.name = std::move(meant);
    entry.written = JoinedPath(path.written, path.written.size());
    entry.size = stat.size;
    bool again = false;
    if (!plan.Add(path, entry.kind == ArchiveEntryKind::Folder, raw.name, again, error)) {
      entries.clear();
      return false;
    }
    if (again) continue;
    entries.push_back(std::move(entry));
    if (entries.size() + plan.ImpliedCount() > maxEntries) {
      tooMany = true;
      entries.clear();
      return true;
    }
  }
  if (!data.HoldsAll(directory.others)) {
    error = "it holds more than one end-of-central-directory record";
    entries.clear();
    return false;
  }
  if (!CheckMemberSpans(spans, directory.base + directory.offset, error)) {
    entries.clear();
    return false;
  }
  plan.AppendImplied(entries);
  if (entries.size() > maxEntries) {
    tooMany = true;
    entries.clear();
  }
  return true;
}

}  // namespace qv
