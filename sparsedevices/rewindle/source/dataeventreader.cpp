/*
 * Decodes a data-event file field by field from one stream buffer. ReadHeader has to run first,
 * since it sets channelMapOffset_, the bound that the record reads measure against. ReadChannelMap
 * then jumps to that offset and back, which leaves the reader at the first record. From there
 * ReadTimeOffset and ReadRecord take turns, each ending where the other begins. The buffer is used
 * only inside Guarded, and position_ is advanced by hand next to each read, so a new read has to
 * update both.
 */
#include "dataeventreader.h"

#include <algorithm>
#include <exception>
#include <new>
#include <sstream>

#include "logger.h"
#include "stringutils.h"

namespace qv {
namespace {

constexpr char kTerminator = '|';

// Goes from the highest byte down, so bytes[0] ends up lowest whatever the byte order of the host:
// E8 03 followed by six zero bytes gives 0x3E8, or 1000.
int64_t DecodeInt64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

// The casts come before the shifts because a plain byte would be promoted to a signed int, and a
// top byte of 0x80 or more shifted by 24 would not fit in it. FF FF FF FF gives -1.
int32_t DecodeInt32(const unsigned char* bytes) {
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return static_cast<int32_t>(value);
}

}  // namespace

DataEventReader::DataEventReader(std::streambuf* buffer, int64_t size) : buffer_(buffer), size_(size) {}

// The stream buffer is the only thing that may throw here: an exception it
// throws ends the read like a short read does.
template <typename Read>
bool DataEventReader::Guarded(Read read) {
  // Keeps this text when the thrown object is not a std::exception, as the second handler has
  // nothing to read a message from.
  std::string failure = "unknown error";
  try {
    return read();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  QV_LOG(LOG_LEVEL_ERROR, "Failed to read the data event file at offset %lld: %s", static_cast<long long>(position_),
         PrintableText(failure).c_str());
  return false;
}

bool DataEventReader::ReadBytes(void* data, int64_t count) {
  // Zero bytes succeed without touching the buffer, which is what an empty payload needs: its
  // data() may be null.
  if (count <= 0) return count == 0;
  return Guarded([&] {
    const std::streamsize got = buffer_->sgetn(static_cast<char*>(data), static_cast<std::streamsize>(count));
    // A short read still counts: if 3 of 9 bytes arrive, position_ moves by 3 and stays level with
    // the buffer although the call fails.
    position_ += got > 0 ? got : 0;
    return got == count;
  });
}

// `limit` includes the '|': a limit of 5 accepts "abcd|" and fails on "abcde|". A limit of zero or
// less reads nothing and fails. After a failure `text` holds the bytes read so far, and
// ReadMapName relies on that to tell its errors apart.
bool DataEventReader::ReadText(std::string& text, int64_t limit) {
  text.clear();
  return Guarded([&] {
    for (int64_t read = 0; read < limit; ++read) {
      const int c = buffer_->sbumpc();
      // sbumpc returns a byte as 0 to 255 in an int, so a 0xFF byte inside a name is not taken for
      // the end of the file. Narrowing to char before this test would lose that.
      if (c == std::char_traits<char>::eof()) return false;
      ++position_;
      if (c == kTerminator) return true;
      text.push_back(static_cast<char>(c));
    }
    return false;
  });
}

bool DataEventReader::Seek(int64_t position) {
  // The end of the file itself is a valid target; the read that follows then fails as a short one.
  if (position < 0 || position > size_) return false;
  return Guarded([&] {
    if (buffer_->pubseekpos(position, std::ios_base::in) != std::streampos(position)) return false;
    position_ = position;
    return true;
  });
}

bool DataEventReader::ReadHeader(uint32_t recordingVersion) {
  QV_LOG(LOG_LEVEL_VERBOSE, "Reading in recorded header data");
  if (recordingVersion == 1) {
    std::string skipped;
    if (!ReadText(skipped, kMaxTextBytes + 1)) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to read the recorded header data, no '|' in the first %lld bytes",
             static_cast<long long>(kMaxTextBytes));
      return false;
    }
  }
  return ReadChannelMapOffset();
}

bool DataEventReader::ReadChannelMapOffset() {
  std::string text;
  const bool terminated = ReadText(text, kMaxTextBytes + 1);
  // Cleared before the check, so a failed header leaves offset 0 and AtChannelMap() true, not a
  // value from an earlier read.
  channelMapOffset_ = 0;
  if (!terminated || text.empty()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read channel map offset");
    return false;
  }
  std::istringstream parse(text);
  int32_t offset = 0;
  parse >> offset;  // on overflow this gives the nearest limit, which fails later
  channelMapOffset_ = offset;
  QV_LOG(LOG_LEVEL_VERBOSE, "Read Header offset as %d", channelMapOffset_);
  return true;
}

bool DataEventReader::ReadChannelMap(std::map<std::string, std::string>& channelMap) {
  channelMap.clear();
  // Taken before the jump, because Seek overwrites position_.
  const int64_t resume = position_;
  // Seek refuses a negative offset, which the text can hold ("-5" parses to -5).
  if (channelMapOffset_ > size_ || !Seek(channelMapOffset_)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read channel map, its offset %d lies beyond the end of the file (%lld bytes)",
           channelMapOffset_, static_cast<long long>(size_));
    return false;
  }
  // Four bytes of count and the separator, which is read along with them but not looked at.
  unsigned char head[5];
  if (!ReadBytes(head, sizeof head)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read channel map, the file ends in its channel count");
    return false;
  }
  const int32_t count = DecodeInt32(head);
  QV_LOG(LOG_LEVEL_VERBOSE, "Read channel count as %d", count);
  if (count > kMaxChannels) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read channel map, %d channels exceed the limit of %d", count, kMaxChannels);
    return false;
  }
  std::string name, type;
  // Entries read before a bad one stay in channelMap, so a caller has to go by the return value
  // and not by what the map holds.
  for (int32_t i = 0; i < count; ++i) {
    if (!ReadMapName(name, "name", i) || !ReadMapName(type, "type", i)) return false;
    QV_LOG(LOG_LEVEL_VERBOSE, "Read channel as %s Type: %s", PrintableText(name, kLoggedNameBytes).c_str(),
           PrintableText(type, kLoggedNameBytes).c_str());
    channelMap[name] = type;
  }
  if (!Seek(resume)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to return to the first data event record at offset %lld",
           static_cast<long long>(resume));
    return false;
  }
  return true;
}

bool DataEventReader::ReadMapName(std::string& text, const char* what, int32_t entry) {
  // One byte more than the limit tells a long name from a cut one.
  if (ReadText(text, std::min(kMaxNameBytes + 1, size_ - position_)) && !text.empty()) return true;
  // Only a read that used up all 1025 bytes without a '|' gets here with more than 1024
  // characters. An empty name or one cut off by the end of the file is shorter and takes the other
  // branch.
  if (static_cast<int64_t>(text.size()) > kMaxNameBytes) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read channel map, the channel %s of entry %d is longer than %lld bytes: %s...",
           what, entry, static_cast<long long>(kMaxNameBytes),
           PrintableText(text.substr(0, kLoggedNameBytes)).c_str());
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read channel %s from channel header", what);
  }
  return false;
}

// Call this only while AtChannelMap() is false: at the regular end of the records it fails and
// logs an error as for a damaged file.
bool DataEventReader::ReadTimeOffset(int64_t& timeOffsetMs) {
  unsigned char bytes[9];
  // The cast keeps the comparison signed. LeftBeforeMap() is negative when the header ends past
  // the offset, and against an unsigned size that would count as a huge number of bytes left.
  if (LeftBeforeMap() < static_cast<int64_t>(sizeof bytes) || !ReadBytes(bytes, sizeof bytes)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read data event record at offset %lld, it runs past the channel map at %d",
           static_cast<long long>(position_), channelMapOffset_);
    return false;
  }
  timeOffsetMs = DecodeInt64(bytes);
  return true;
}

bool DataEventReader::ReadRecord(std::string& name, std::vector<char>& payload) {
  const int64_t start = position_;
  // The name, its '|', the size and its separator all lie before the map.
  if (!ReadText(name, std::min(kMaxTextBytes + 1, LeftBeforeMap() - 5))) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read the channel name of the data event record at offset %lld",
           static_cast<long long>(start));
    return false;
  }
  // These five bytes still lie before the map, since the name's limit kept them back: with 20
  // bytes left, name and '|' may take 15.
  unsigned char bytes[5];
  if (!ReadBytes(bytes, sizeof bytes)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read the payload size of the data event record at offset %lld",
           static_cast<long long>(start));
    return false;
  }
  const int32_t size = DecodeInt32(bytes);
  // Has to come before the resize, where a negative size cast to size_t would become enormous. A
  // size equal to the bytes left is fine: that record ends exactly at the map.
  if (size < 0 || size > LeftBeforeMap()) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to read data event record at offset %lld, its payload size %d does not fit in the %lld bytes "
           "left before the channel map",
           static_cast<long long>(start), size, static_cast<long long>(LeftBeforeMap()));
    return false;
  }
  // A size that passed the check can still approach 2 GB in a large file, so running out of memory
  // is handled as a failed read.
  try {
    payload.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read data event record at offset %lld, no memory for its %d payload bytes",
           static_cast<long long>(start), size);
    return false;
  }
  if (!ReadBytes(payload.data(), size)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read the payload of the data event record at offset %lld, the file ends early",
           static_cast<long long>(start));
    return false;
  }
  return true;
}

}  // namespace qv
