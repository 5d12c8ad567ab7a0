// The standard CRC-32 (as zlib's crc32 and IEEE 802.3 compute it:
// reflected polynomial 0xEDB88320, register preset and final xor
// 0xFFFFFFFF), usable in constant expressions: Crc32("123456789") is
// 0xCBF43926 at compile time. The table is built by the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {
namespace detail {

struct Crc32Table {
  uint32_t entries[256] = {};
};

constexpr Crc32Table MakeCrc32Table() {
  Crc32Table table;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit)
      value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table.entries[i] = value;
  }
  return table;
}

inline constexpr Crc32Table kCrc32Table = MakeCrc32Table();

}  // namespace detail

// CRC-32 of the bytes of text (no terminator).
constexpr uint32_t Crc32(std::string_view text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : text) {
    crc = detail::kCrc32Table.entries[(crc ^ static_cast<unsigned char>(c)) & 0xFFu] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace qv
