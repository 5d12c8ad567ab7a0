/*
 * Appends zip structures to byte strings through three little-endian writers, each built on the
 * next smaller one. RawZipBody grows the local and central parts side by side, so each central
 * entry can record where its local header begins. RawZip then joins stub, both parts and an end
 * record whose size and offset come from the finished parts. No value is checked against its
 * field's width or against the other header, which lets callers produce contradictory archives.
 */
#include "zipbytes.h"

#include "crc32.h"

namespace qv {
namespace testing {
namespace {

// Keeps the low 16 bits and drops the rest silently: 0x12345 is written as 45 23.
void Put16(std::string& out, uint64_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, uint64_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, (value >> 16) & 0xFFFF);
}

void Put64(std::string& out, uint64_t value) {
  Put32(out, value & 0xFFFFFFFFu);
  Put32(out, value >> 32);
}

constexpr uint16_t kTime = 0;
constexpr uint16_t kDate = (46 << 9) | (1 << 5) | 1;  // 2026-01-01

// The fields a local header and a central entry share, from the flags to
// the extra field's length (`local`: as the local header gives them).
void PutSharedFields(std::string& out, const RawZipMember& m, uint32_t crc, size_t extraSize, bool local) {
  Put16(out, m.flags);
  Put16(out, local && m.localMethod ? *m.localMethod : m.method);
  Put16(out, kTime);
  Put16(out, kDate);
  Put32(out, crc);
  Put32(out, local && m.localCompressedSize ? *m.localCompressedSize : m.data.size());
  // The local override wins, then the size meant for both headers, then the data's length; the
  // central call passes `local` false and so skips the first.
  Put32(out, local && m.localSize ? *m.localSize : m.size ? *m.size : m.data.size());
  Put16(out, m.name.size());
  Put16(out, extraSize);
}

}  // namespace

std::string ExtraField(uint16_t id, const std::string& body) {
  std::string out;
  Put16(out, id);
  Put16(out, body.size());
  return out + body;
}

std::string UnicodePathField(const std::string& headerName, const std::string& utf8Name,
                             std::optional<uint32_t> crc) {
  std::string body(1, '\x01');
  // The CRC ties the field to the header name; passing another value makes a field that no longer
  // matches its name.
  Put32(body, crc ? *crc : Crc32(headerName));
  return ExtraField(0x7075, body + utf8Name);
}

RawZipParts RawZipBody(const std::vector<RawZipMember>& members, uint64_t base) {
  RawZipParts parts;
  for (const RawZipMember& m : members) {
    // Must be taken before the local header is appended. With base 0, a first member "a" holding
    // "xyz" without extra takes 30 + 1 + 3 bytes, so the second gets offset 34.
    const uint64_t offset = base + parts.local.size();
    const uint32_t crc = Crc32(m.data);
    const uint32_t attributes = m.attributes ? *m.attributes : m.host == kHostUnix ? 0100644u << 16 : 0x20u;
    const std::string& centralExtra = m.centralExtra ? *m.centralExtra : m.localExtra;
    std::string& l = parts.local;
    Put32(l, 0x04034b50);
    Put16(l, 20);
    PutSharedFields(l, m, crc, m.localExtra.size(), true);
    l += m.name + m.localExtra + m.data;
    std::string& c = parts.central;
    Put32(c, 0x02014b50);
    // Host in the high byte: Unix (3) with version 30 gives 0x031E, stored as 1E 03.
    Put16(c, (static_cast<uint16_t>(m.host) << 8) | m.versionMadeBy);
    Put16(c, m.versionNeeded);
    PutSharedFields(c, m, crc, centralExtra.size(), false);
    Put16(c, 0);  // comment
    Put16(c, 0);  // disk
    Put16(c, 0);  // internal attributes
    Put32(c, attributes);
    Put32(c, offset);
    c += m.name + centralExtra;
  }
  return parts;
}

std::string EndRecord(uint64_t count, uint64_t centralSize, uint64_t centralOffset, const std::string& comment) {
  std::string out;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // Counts wrap at 65536, which would be written as 0.
  Put16(out, count);
  Put16(out, count);
  Put32(out, centralSize);
  Put32(out, centralOffset);
  Put16(out, comment.size());
  return out + comment;
}

std::string Zip64EndRecord(uint64_t count, uint64_t centralSize, uint64_t centralOffset) {
  std::string out;
  Put32(out, 0x06064b50);
  // 2 + 2 + 4 + 4 + 4 * 8 = 44; a field added below must be counted here.
  Put64(out, 44);  // what follows this field
  Put16(out, 45);
  Put16(out, 45);
  Put32(out, 0);
  Put32(out, 0);
  Put64(out, count);
  Put64(out, count);
  Put64(out, centralSize);
  Put64(out, centralOffset);
  return out;
}

std::string Zip64Locator(uint64_t recordOffset) {
  std::string out;
  Put32(out, 0x07064b50);
  Put32(out, 0);
  Put64(out, recordOffset);
  Put32(out, 1);
  return out;
}

std::string RawZip(const std::vector<RawZipMember>& members, const RawZipLayout& layout) {
  // The same base goes into the member offsets and the directory offset, so they agree: an
  // adjusted 100-byte stub puts the first member at 100, otherwise at 0.
  const uint64_t base = layout.adjusted ? layout.stub.size() : 0;
  const RawZipParts parts = RawZipBody(members, base);
  return layout.stub + parts.local + parts.central +
         EndRecord(members.size(), parts.central.size(), base + parts.local.size(), layout.comment);
}

}  // namespace testing
}  // namespace qv
