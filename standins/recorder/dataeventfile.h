// The data-event file of a recording: every recorded channel data event with
// its time offset, then the map of the recorded channels. All integers are
// little-endian; separator bytes are written as 0x00.
//
//   header, current form   "<channelMapOffset>|"              e.g. "101|"
//   header, older form     "<prefix>|<channelMapOffset>|"      e.g. "v1hdr|107|"
//   record                 int64 timeOffsetMs, separator, channel name, '|',
//                          int32 payloadSize, separator, payload
//                          (records fill the bytes from the header's end up
//                          to channelMapOffset)
//   channel map            int32 channelCount, separator, then per channel
//                          name '|' type name '|'   (up to the end of file)
//
// channelMapOffset counts from byte 0, so it includes the header itself;
// the encoder finds the offset whose own digits make it come out right.
// Payloads are the channel data messages, encoded.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {
namespace standins {

struct RecordedChannel {
  std::string name;
  std::string type;  // a channel type name ("Vec3", "Transform", ...)
};

struct RecordedEvent {
  int64_t offsetMs = 0;
  std::string channel;
  std::string payload;
};

// The header for a map at `offset` (version 1: the older form with `prefix`).
std::string DataEventHeader(int64_t offset, int version, const std::string& prefix = "v1hdr");
// The header that puts the map right after `recordsSize` bytes of records.
std::string DataEventHeaderFor(size_t recordsSize, int version = 2, const std::string& prefix = "v1hdr");
// One record's bytes.
std::string EncodeDataEvent(const RecordedEvent& event);
// A record whose size field says `sizeField`, whatever its payload.
std::string EncodeDataEvent(const RecordedEvent& event, int32_t sizeField);
// The records' bytes, one after the other.
std::string EncodeDataEvents(const std::vector<RecordedEvent>& events);
// A channel map's bytes.
std::string DataEventChannelMap(const std::vector<RecordedChannel>& channels);
// A channel map whose count says `count`, whatever it holds.
std::string DataEventChannelMap(const std::vector<RecordedChannel>& channels, int32_t count);
// The whole file (the pieces above, in order, are its bytes).
std::string EncodeDataEventFile(const std::vector<RecordedEvent>& events, const std::vector<RecordedChannel>& channels,
                                int version = 2);

// Little-endian integers as bytes.
std::string LittleEndian32(int32_t value);
std::string LittleEndian64(int64_t value);

}  // namespace standins
}  // namespace qv
