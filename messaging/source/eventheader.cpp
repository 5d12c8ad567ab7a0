/*
 * Packs a type name, a channel name and a channel id into one header frame and splits such a frame
 * again. The names end at the first two zero bytes, so neither may contain one.
 */
#include "eventheader.h"

#include <cstring>

namespace qv {

void WriteEventHeader(void* out, const std::string& typeName, const std::string& channelName,
                      uint32_t channelId) {
  unsigned char* p = static_cast<unsigned char*>(out);
  std::memcpy(p, typeName.data(), typeName.size());
  p += typeName.size();
  *p++ = 0;
  std::memcpy(p, channelName.data(), channelName.size());
  p += channelName.size();
  *p++ = 0;
  // Lowest byte first whatever the host's byte order: id 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(channelId >> (8 * i));
}

bool ParseEventHeader(const void* data, size_t size, std::string* typeName, std::string* channelName,
                      uint32_t* channelId) {
  const char* begin = static_cast<const char*>(data);
  const char* end = begin + size;
  const char* first = size ? static_cast<const char*>(std::memchr(begin, 0, size)) : nullptr;
  if (first == nullptr) return false;
  const char* second = static_cast<const char*>(std::memchr(first + 1, 0, end - first - 1));
  // Five is the second zero byte plus the four id bytes. Names "ab" and "c" give 2 + 1 + 6 = 9
  // bytes, with second at offset 4 and 9 - 4 = 5.
  if (second == nullptr || end - second != 5) return false;
  const unsigned char* id = reinterpret_cast<const unsigned char*>(second + 1);
  // The outputs are written after the last check, so a refused header leaves them untouched.
  typeName->assign(begin, first);
  channelName->assign(first + 1, second);
  *channelId = uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16 | uint32_t(id[3]) << 24;
  return true;
}

}  // namespace qv
