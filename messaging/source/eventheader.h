// The header frame of an event message (sender to listeners):
//
//   offset     size  content
//   0          t     protobuf full type name ("qv.ch.HelloDataEvent")
//   t          1     0x00
//   t+1        c     channel name (may be empty)
//   t+1+c      1     0x00
//   t+2+c      4     channel id, unsigned 32-bit little-endian
//
// exactly t + c + 6 bytes. The second frame is the payload. Listeners
// subscribe to byte prefixes of this frame, i.e. of the type name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

inline size_t EventHeaderSize(const std::string& typeName, const std::string& channelName) {
  return typeName.size() + channelName.size() + 6;
}

// Writes the header into `out`, which holds EventHeaderSize bytes.
void WriteEventHeader(void* out, const std::string& typeName, const std::string& channelName,
                      uint32_t channelId);

// Splits a header of exactly the shape above; false for anything else (no
// first or second 0x00, or not exactly four bytes after the second).
bool ParseEventHeader(const void* data, size_t size, std::string* typeName, std::string* channelName,
                      uint32_t* channelId);

}  // namespace qv
