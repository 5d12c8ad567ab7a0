/*
 * Builds the bytes of a data-event file: a header with the channel map's offset, the event
 * records, then the map. The records are encoded first because the header depends on their total
 * size. Overloads taking an explicit size or count write that number unchecked, so a file can
 * contradict its own contents.
 */
#include "dataeventfile.h"

namespace qv {
namespace standins {

std::string LittleEndian32(int32_t value) {
  std::string out;
  // Shifting the unsigned form gives the two's complement bytes for negative values too: 258
  // becomes 02 01 00 00, and -1 becomes four FF bytes.
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return out;
}

std::string LittleEndian64(int64_t value) {
  std::string out;
  const uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return out;
}

std::string DataEventHeader(int64_t offset, int version, const std::string& prefix) {
  const std::string digits = std::to_string(offset) + "|";
  // Any version other than 1 gives the form without a prefix.
  return version == 1 ? prefix + "|" + digits : digits;
}

std::string DataEventHeaderFor(size_t recordsSize, int version, const std::string& prefix) {
  // The offset's digit count changes the header's length: settle on a fixed point.
  int64_t offset = static_cast<int64_t>(recordsSize);
  // With 97 bytes of records, "97|" gives 100, "100|" gives 101, and "101|" gives 101 again, so
  // the loop ends. The offset cannot shrink from one pass to the next, and it grows again only
  // when it gains a digit.
  for (;;) {
    const int64_t next = static_cast<int64_t>(DataEventHeader(offset, version, prefix).size() + recordsSize);
    if (next == offset) return DataEventHeader(offset, version, prefix);
    offset = next;
  }
}

std::string EncodeDataEvent(const RecordedEvent& event) {
  return EncodeDataEvent(event, static_cast<int32_t>(event.payload.size()));
}

std::string EncodeDataEvent(const RecordedEvent& event, int32_t sizeField) {
  // A record takes 15 bytes plus channel name and payload: 8 for the time, 4 for the size, two
  // zero bytes and the '|'. A channel "pos" with 4 payload bytes makes 22.
  std::string out = LittleEndian64(event.offsetMs);
  out.push_back('\0');
  out += event.channel;
  out.push_back('|');
  out += LittleEndian32(sizeField);
  out.push_back('\0');
  out += event.payload;
  return out;
}

std::string EncodeDataEvents(const std::vector<RecordedEvent>& events) {
  std::string out;
  for (const RecordedEvent& event : events) out += EncodeDataEvent(event);
  return out;
}

std::string DataEventChannelMap(const std::vector<RecordedChannel>& channels) {
  return DataEventChannelMap(channels, static_cast<int32_t>(channels.size()));
}

std::string DataEventChannelMap(const std::vector<RecordedChannel>& channels, int32_t count) {
  // An empty list still gives five bytes, the count and the separator.
  std::string out = LittleEndian32(count);
  out.push_back('\0');
  for (const RecordedChannel& channel : channels) out += channel.name + "|" + channel.type + "|";
  return out;
}

std::string EncodeDataEventFile(const std::vector<RecordedEvent>& events, const std::vector<RecordedChannel>& channels,
                                int version) {
  const std::string records = EncodeDataEvents(events);
  return DataEventHeaderFor(records.size(), version) + records + DataEventChannelMap(channels);
}

}  // namespace standins
}  // namespace qv
