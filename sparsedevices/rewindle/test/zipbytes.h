// Zip archives built byte by byte, for tests that need what no writer
// makes on purpose: any host, flag, method or extra field in either header,
// a stub in front, a second end record.
//
// A member's `data` is written as it is, whatever its `method` claims (the
// listing never unpacks); its sizes are the data's unless it is given an
// unpacked size for both headers or the local header is given others. Its
// central header gives `centralExtra` when set, `localExtra` otherwise.
// Offsets are relative to the zip data (a stub in front is not counted)
// unless `adjusted` is asked for.
//
//   const std::string bytes = testing::RawZip({{"PeerA\\a1.bin", "x", testing::kHostFat}});
//
// Threads: any; these keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace testing {

constexpr uint8_t kHostFat = 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostHpfs = 6;
constexpr uint8_t kHostNtfs = 11;
constexpr uint8_t kHostVfat = 14;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;

struct RawZipMember {
  std::string name;  // the bytes as stored
  std::string data;
  uint8_t host = kHostUnix;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t versionNeeded = 20;  // in the central header
  // External attributes; unset: mode 0644 (Unix) or DOS "archive" (0x20).
  std::optional<uint32_t> attributes{};
  std::string localExtra{};
  std::optional<std::string> centralExtra{};
  uint8_t versionMadeBy = 30;  // of the writing tool, beside the host
  // What the local header gives instead of the central entry's values.
  std::optional<uint16_t> localMethod{};
  std::optional<uint64_t> localCompressedSize{};
  std::optional<uint64_t> localSize{};
  // The unpacked size both headers give, instead of the data's.
  std::optional<uint64_t> size{};
};

struct RawZipLayout {
  std::string stub{};     // bytes in front of the zip data
  bool adjusted = false;  // offsets count the stub, as `zip -A` leaves them
  std::string comment{};  // the end record's
};

// One extra field: its id, its length, `body`.
std::string ExtraField(uint16_t id, const std::string& body);
// A Unicode Path field for the header name `headerName` (version 1, the
// CRC-32 of `headerName` unless `crc` is given).
std::string UnicodePathField(const std::string& headerName, const std::string& utf8Name,
                             std::optional<uint32_t> crc = std::nullopt);

// The local headers and data of `members`, then their central directory
// (local headers counted from `base`), without an end record.
struct RawZipParts {
  std::string local;
  std::string central;
};
RawZipParts RawZipBody(const std::vector<RawZipMember>& members, uint64_t base = 0);
// An end record for `count` entries.
std::string EndRecord(uint64_t count, uint64_t centralSize, uint64_t centralOffset, const std::string& comment = "");
// A zip64 end record and its locator (which gives `recordOffset` as the
// record's place).
std::string Zip64EndRecord(uint64_t count, uint64_t centralSize, uint64_t centralOffset);
std::string Zip64Locator(uint64_t recordOffset);

// A whole archive.
std::string RawZip(const std::vector<RawZipMember>& members, const RawZipLayout& layout = {});

}  // namespace testing
}  // namespace qv
