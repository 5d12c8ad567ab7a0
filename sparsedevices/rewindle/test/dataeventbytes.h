// Data-event files for tests, composed from the byte layout (see
// dataeventreader.h): records, a channel map, and the header in either form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace testing {

struct TestRecord {
  int64_t timeOffsetMs;
  std::string channel;
  std::string payload;
};

using TestChannelMap = std::vector<std::pair<std::string, std::string>>;  // name, type name

inline std::string Int64Le(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
  return bytes;
}

inline std::string Int32Le(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
  return bytes;
}

// One record's bytes; `size` overrides the payload size field.
inline std::string RecordBytes(const TestRecord& record, int64_t size = -1) {
  return Int64Le(record.timeOffsetMs) + '\0' + record.channel + '|' +
         Int32Le(static_cast<int32_t>(size >= 0 ? size : static_cast<int64_t>(record.payload.size()))) + '\0' +
         record.payload;
}

inline std::string ChannelMapBytes(const TestChannelMap& map, int32_t count) {
  std::string bytes = Int32Le(count) + '\0';
  for (const auto& [name, type] : map) bytes += name + '|' + type + '|';
  return bytes;
}
inline std::string ChannelMapBytes(const TestChannelMap& map) {
  return ChannelMapBytes(map, static_cast<int32_t>(map.size()));
}

// The header that puts the channel map right after `body` ("v1hdr|" comes
// first in the version-1 form); the offset counts the header's own bytes.
inline std::string HeaderFor(size_t bodySize, uint32_t version = 2) {
  const std::string prefix = version == 1 ? "v1hdr|" : "";
  std::string header = prefix + "0|";
  for (;;) {
    const std::string next = prefix + std::to_string(header.size() + bodySize) + "|";
    if (next == header) return header;
    header = next;
  }
}

inline std::string DataEventFile(const std::vector<TestRecord>& records, const TestChannelMap& map,
                                 uint32_t version = 2) {
  std::string body;
  for (const TestRecord& record : records) body += RecordBytes(record);
  return HeaderFor(body.size(), version) + body + ChannelMapBytes(map);
}

}  // namespace testing
}  // namespace qv
