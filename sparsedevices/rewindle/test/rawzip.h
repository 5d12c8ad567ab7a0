// Zip records written field by field, for archives that two readers can
// read two ways: several end records, a central directory hidden in a
// comment, extra fields chosen by the test, a zip64 end record of its own.
// Members are stored (no compression), made on a Unix host unless chosen.
//
//   RawZip zip;
//   const RawZip::Directory a = zip.MakeDirectory({zip.Add({"f", "data"})});
//   const std::string bytes = zip.Bytes() + a.records + RawZip::EndRecord(a);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crc32.h"

namespace qv {
namespace testing {

class RawZip {
 public:
  struct Member {
    Member(std::string memberName, std::string memberData)
        : name(std::move(memberName)), data(std::move(memberData)) {}
    std::string name;
    std::string data;
    std::string extra;           // extra fields, local header and central entry alike
    uint16_t host = 3;           // the "version made by" host: 3 Unix, 0 FAT
    uint32_t external = 0100644u << 16;
    uint16_t flags = 0;
  };
  // A member's central entry, once its local record is written.
  struct Entry {
    Member member;
    uint32_t offset = 0;
  };
  // Central entries, written one after another, and where they start.
  struct Directory {
    std::string records;
    uint32_t offset = 0;
    uint16_t count = 0;
  };

  static void Put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  static void Put32(std::string& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
  }
  static void Put64(std::string& out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
  }

  // A Unicode Path extra field (0x7075) giving `path` for the stored name `stored`.
  static std::string UnicodePath(const std::string& stored, const std::string& path) {
    std::string field;
    Put16(field, 0x7075);
    Put16(field, static_cast<uint32_t>(5 + path.size()));
    field.push_back(1);
    Put32(field, Crc32(stored));
    return field + path;
  }

  // Writes the member's local record at the end of the bytes so far.
  Entry Add(const Member& member) {
    Entry entry{member, static_cast<uint32_t>(bytes_.size())};
    Put32(bytes_, 0x04034b50);
    Put16(bytes_, 10);
    Put16(bytes_, member.flags);
    Put16(bytes_, 0);  // stored
    Put32(bytes_, 0x5C210000);  // 2026-01-01 00:00
    PutSizes(bytes_, member);
    Put16(bytes_, static_cast<uint32_t>(member.name.size()));
    Put16(bytes_, static_cast<uint32_t>(member.extra.size()));
    bytes_ += member.name + member.extra + member.data;
    return entry;
  }
  // Appends raw bytes (a stub, say).
  void Append(const std::string& bytes) { bytes_ += bytes; }

  // The central entries of `entries`, as if written next.
  Directory MakeDirectory(const std::vector<Entry>& entries) const { return MakeDirectoryAt(entries, bytes_.size()); }
  static Directory MakeDirectoryAt(const std::vector<Entry>& entries, size_t offset) {
    Directory directory;
    directory.offset = static_cast<uint32_t>(offset);
    directory.count = static_cast<uint16_t>(entries.size());
    for (const Entry& entry : entries) {
      std::string& out = directory.records;
      const Member& m = entry.member;
      Put32(out, 0x02014b50);
      Put16(out, static_cast<uint32_t>(m.host << 8 | 30));
      Put16(out, 10);
      Put16(out, m.flags);
      Put16(out, 0);
      Put32(out, 0x5C210000);
      PutSizes(out, m);
      Put16(out, static_cast<uint32_t>(m.name.size()));
      Put16(out, static_cast<uint32_t>(m.extra.size()));
      Put16(out, 0);  // comment
      Put16(out, 0);  // disk
      Put16(out, 0);  // internal attributes
      Put32(out, m.external);
      Put32(out, entry.offset);
      out += m.name + m.extra;
    }
    return directory;
  }
  // The end record of `directory`, with `comment`.
  static std::string EndRecord(const Directory& directory, const std::string& comment = "") {
    std::string out;
    Put32(out, 0x06054b50);
    Put32(out, 0);
    Put16(out, directory.count);
    Put16(out, directory.count);
    Put32(out, static_cast<uint32_t>(directory.records.size()));
    Put32(out, directory.offset);
    Put16(out, static_cast<uint32_t>(comment.size()));
    return out + comment;
  }
  // A zip64 end record of `directory` written at `at`, and its locator.
  static std::string Zip64End(const Directory& directory, uint64_t at) {
    std::string out;
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, directory.count);
    Put64(out, directory.count);
    Put64(out, directory.records.size());
    Put64(out, directory.offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, at);
    Put32(out, 1);
    return out;
  }

  const std::string& Bytes() const { return bytes_; }

 private:
  static void PutSizes(std::string& out, const Member& m) {
    Put32(out, Crc32(m.data));
    Put32(out, static_cast<uint32_t>(m.data.size()));
    Put32(out, static_cast<uint32_t>(m.data.size()));
  }

  std::string bytes_;
};

}  // namespace testing
}  // namespace qv
