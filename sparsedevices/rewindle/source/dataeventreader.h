// DataEventReader: the reading side of the data-event file format.
//
// All integers are little-endian; the file is raw bytes, offsets count from
// byte 0.
//
//   header      channelMapOffset as decimal text, then '|'
//               (the older form, recording version 1: any text without
//               '|', then '|', then the offset and its '|')
//   record*     int64 timeOffsetMs, 1 separator byte, channel name
//               (bytes without '|'), '|', int32 payloadSize, 1 separator
//               byte, payloadSize bytes of payload (the channel's data
//               message as protobuf); records fill the bytes from the end
//               of the header up to channelMapOffset
//   channel map int32 channelCount, 1 separator byte, then channelCount
//               times: name, '|', channel type name, '|'; from
//               channelMapOffset to the end of the file
//
// Separator bytes are skipped unread. The offset text is parsed as a stream
// extraction of an int32 does it (leading blanks skipped, parsing stops at
// the first character that does not belong to the number, text that does
// not start with one gives 0).
//
// The reader reads through the stream's own buffer, one field at a time,
// and keeps the position itself. Every length from the file is checked
// before it is used: a record must end at or before channelMapOffset, the
// channel map must lie inside the file, hold at most kMaxChannels entries
// whose names are at most kMaxNameBytes long, and record channel names and
// header fields are at most kMaxTextBytes long. The limits are checked while
// the bytes are read, so a map that declares more is refused after reading
// at most one name too many. A failed check, a short read or a failure of
// the stream buffer (an exception it throws) is an error line and false,
// never an exception; nothing read from the file decides an allocation
// beyond those bounds.
//
// Threads: one thread at a time, like the stream.
#pragma once

#include <cstdint>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

namespace qv {

class DataEventReader {
 public:
  // Longest record channel name or header field accepted.
  static constexpr int64_t kMaxTextBytes = 64 * 1024;
  // Channel names and channel type names are short identifiers, and a
  // recording holds the channels of the few devices registered at one Vek,
  // each with a handful of channels: these limits leave ample room for that
  // while a file cannot make the device create and register millions of
  // bytes of channel names (each name is kept by the device, registered at
  // the Vek and logged).
  // Longest channel name or channel type name in the channel map.
  static constexpr int64_t kMaxNameBytes = 1024;
  // Most channel map entries accepted.
  static constexpr int32_t kMaxChannels = 4096;

  // `buffer` stands at byte 0 of a file of `size` bytes; not owned.
  DataEventReader(std::streambuf* buffer, int64_t size);

  // Reads the header of the form that `recordingVersion` selects.
  bool ReadHeader(uint32_t recordingVersion);
  // Reads the channel map into `channelMap` (cleared first; a name listed
  // twice keeps its last type) and comes back to the current position. The
  // offset must lie inside the file.
  bool ReadChannelMap(std::map<std::string, std::string>& channelMap);
  // A record's time offset and its separator.
  bool ReadTimeOffset(int64_t& timeOffsetMs);
  // The rest of a record: its channel name and its payload (`payload` is
  // resized to the payload, its capacity reused).
  bool ReadRecord(std::string& name, std::vector<char>& payload);

  int32_t GetChannelMapOffset() const { return channelMapOffset_; }
  int64_t GetPosition() const { return position_; }
  // The records are used up (or the header ends at or after the offset).
  bool AtChannelMap() const { return position_ >= channelMapOffset_; }

 private:
  bool ReadChannelMapOffset();
  // Text up to the next '|' (consumed) within `limit` bytes; false without one.
  bool ReadText(std::string& text, int64_t limit);
  // One name of a channel map entry (`what` is "name" or "type"); false
  // (logged) when it is empty, too long or cut off by the end of the file.
  bool ReadMapName(std::string& text, const char* what, int32_t entry);
  // Runs `read`, a use of the stream buffer; false (logged) when it throws.
  template <typename Read>
  bool Guarded(Read read);
  bool ReadBytes(void* data, int64_t count);
  bool Seek(int64_t position);
  int64_t LeftBeforeMap() const { return channelMapOffset_ - position_; }

  std::streambuf* buffer_;
  int64_t size_;
  int64_t position_ = 0;
  int32_t channelMapOffset_ = 0;
};

}  // namespace qv
