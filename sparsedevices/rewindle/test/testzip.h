// Zip archives for tests, written byte by byte (stored members, Unix
// attributes), so that a test can make members no zip tool would write:
// "../" names, absolute names, links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crc32.h"

namespace qv {
namespace testing {

struct ZipMember {
  std::string name;
  std::string content;  // for a link: its target
  bool link = false;
};

inline void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string MakeZip(const std::vector<ZipMember>& members) {
  std::string out, directory;
  for (const ZipMember& member : members) {
    const uint32_t crc = Crc32(member.content);
    const uint32_t size = static_cast<uint32_t>(member.content.size());
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& to) {
      PutLe(to, 10, 2);      // version needed
      PutLe(to, 0, 2);       // flags
      PutLe(to, 0, 2);       // stored
      PutLe(to, 0, 2);       // time
      PutLe(to, 0x21, 2);    // date: 1980-01-01
      PutLe(to, crc, 4);
      PutLe(to, size, 4);
      PutLe(to, size, 4);
      PutLe(to, static_cast<uint32_t>(member.name.size()), 2);
      PutLe(to, 0, 2);       // extra
    };
    PutLe(out, 0x04034b50, 4);
    common(out);
    out += member.name + member.content;

    PutLe(directory, 0x02014b50, 4);
    PutLe(directory, 0x031E, 2);  // made by: Unix
    common(directory);
    PutLe(directory, 0, 2);  // comment
    PutLe(directory, 0, 2);  // disk
    PutLe(directory, 0, 2);  // internal attributes
    PutLe(directory, (member.link ? 0120777u : 0100644u) << 16, 4);
    PutLe(directory, offset, 4);
    directory += member.name;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory;
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 2);
  PutLe(out, 0, 2);
  PutLe(out, static_cast<uint32_t>(members.size()), 2);
  PutLe(out, static_cast<uint32_t>(members.size()), 2);
  PutLe(out, static_cast<uint32_t>(directory.size()), 4);
  PutLe(out, directoryOffset, 4);
  PutLe(out, 0, 2);
  return out;
}

}  // namespace testing
}  // namespace qv
