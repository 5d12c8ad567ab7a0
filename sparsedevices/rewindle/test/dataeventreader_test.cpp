// The data-event reader on stream buffers a file cannot give: one that
// fails in the middle of a read, and one that serves a declared size far
// beyond anything held in memory.
#include "dataeventreader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ios>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "dataeventfile.h"
#include "logcapture.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using standins::DataEventChannelMap;
using standins::DataEventHeaderFor;
using standins::EncodeDataEventFile;
using standins::LittleEndian32;
using standins::RecordedChannel;

// Serves `bytes` and throws std::ios_base::failure when a read reaches byte
// `throwAt` (seeking still works).
class ThrowingBuffer : public std::streambuf {
 public:
  ThrowingBuffer(std::string bytes, size_t throwAt) : bytes_(std::move(bytes)), throwAt_(throwAt) { Point(0); }

 protected:
  int_type underflow() override {
    if (static_cast<size_t>(gptr() - eback()) >= throwAt_) throw std::ios_base::failure("read error");
    return traits_type::eof();
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    if (position < 0 || static_cast<size_t>(position) > bytes_.size()) return pos_type(off_type(-1));
    Point(static_cast<size_t>(position));
    return position;
  }

 private:
  void Point(size_t at) {
    char* base = &bytes_[0];
    setg(base, base + at, base + std::max(at, std::min(throwAt_, bytes_.size())));
  }
  std::string bytes_;
  size_t throwAt_;
};

// A file of `size` bytes: `prefix`, then `filler` bytes to the end, made up
// as they are read; counts the bytes served.
class GeneratedBuffer : public std::streambuf {
 public:
  GeneratedBuffer(std::string prefix, int64_t size, char filler)
      : prefix_(std::move(prefix)), size_(size), filler_(filler), chunk_(4096) {}
  int64_t Served() const { return served_; }

 protected:
  int_type underflow() override {
    if (position_ >= size_) return traits_type::eof();
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk_.size()), size_ - position_);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = position_ + i;
      chunk_[i] = at < static_cast<int64_t>(prefix_.size()) ? prefix_[at] : filler_;
    }
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    position_ += n;
    served_ += n;
    return traits_type::to_int_type(chunk_[0]);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    if (position < 0 || position > size_) return pos_type(off_type(-1));
    position_ = position;
    setg(chunk_.data(), chunk_.data(), chunk_.data());
    return position;
  }

 private:
  std::string prefix_;
  int64_t size_;
  char filler_;
  std::vector<char> chunk_;
  int64_t position_ = 0;
  int64_t served_ = 0;
};

// Reads the whole file the way the player does; true when every record
// and the map were read.
bool Walk(DataEventReader& reader) {
  if (!reader.ReadHeader(2)) return false;
  if (reader.AtChannelMap()) return true;
  std::map<std::string, std::string> map;
  int64_t offset = 0;
  if (!reader.ReadChannelMap(map) || !reader.ReadTimeOffset(offset)) return false;
  std::string name;
  std::vector<char> payload;
  for (;;) {
    if (!reader.ReadRecord(name, payload)) return false;
    if (reader.AtChannelMap()) return true;
    if (!reader.ReadTimeOffset(offset)) return false;
  }
}

TEST(DataEventReaderTest, AStreamThatFailsAnywhereIsADamagedFileNotAnException) {
  const std::string file = EncodeDataEventFile({{0, "Rec_Int", "\x08\x01"}, {5, "Rec_Ts", "xyz"}},
                                         {{"Rec_Int", "Integer"}, {"Rec_Ts", "Timestamp"}});
  for (size_t throwAt = 0; throwAt <= file.size(); ++throwAt) {
    SCOPED_TRACE(throwAt);
    testing::LogCapture capture;
    ThrowingBuffer buffer(file, throwAt);
    DataEventReader reader(&buffer, static_cast<int64_t>(file.size()));
    bool complete = false;
    EXPECT_NO_THROW(complete = Walk(reader));
    // Every byte of the file is read, so only a failure past its end lets the walk through.
    EXPECT_EQ(complete, throwAt == file.size());
    if (!complete) {
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr("Failed to read the data event file at offset")));
    }
  }
}

TEST(DataEventReaderTest, TheChannelMapLimitsHoldAtTheirEdges) {
  const std::string longest(DataEventReader::kMaxNameBytes, 'n');
  auto names = [&](int32_t count) {
    std::vector<RecordedChannel> map;
    for (int32_t i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      name.resize(DataEventReader::kMaxNameBytes, 'n');
      map.push_back({name, "Integer"});
    }
    return map;
  };
  struct Case {
    const char* what;
    std::vector<RecordedChannel> map;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"the most channels, every name at the longest", names(DataEventReader::kMaxChannels), nullptr},
      {"a type name at the longest", {{"a", longest}}, nullptr},
      {"one channel too many", names(DataEventReader::kMaxChannels + 1), "channels exceed the limit of 4096"},
      {"a name one byte too long", {{"a", "Integer"}, {longest + "x", "Integer"}},
       "the channel name of entry 1 is longer than 1024 bytes"},
      {"a type name one byte too long", {{"a", longest + "x"}}, "the channel type of entry 0 is longer than 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture;
    const std::string file = DataEventHeaderFor(0) + DataEventChannelMap(c.map);
    std::stringbuf buffer(file, std::ios::in);
    DataEventReader reader(&buffer, static_cast<int64_t>(file.size()));
    ASSERT_TRUE(reader.ReadHeader(2));
    std::map<std::string, std::string> map;
    EXPECT_EQ(reader.ReadChannelMap(map), c.error == nullptr);
    if (c.error == nullptr) {
      EXPECT_EQ(map.size(), c.map.size());
      EXPECT_TRUE(capture.Errors().empty());
    } else {
      EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
    }
  }
}

TEST(DataEventReaderTest, AWideMapIsRefusedAfterReadingAtMostOneNameTooMany) {
  // Files of a terabyte whose map declares many channels with endless names:
  // the reader gives up within the first name that exceeds the limit.
  const int64_t size = int64_t{1} << 40;
  const std::string header = "64|" + std::string(61, 'h');
  struct Case {
    const char* what;
    std::string map;  // the map's first bytes; 'n' follows to the end of the file
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an endless first name", LittleEndian32(1024) + '\0', "the channel name of entry 0 is longer than 1024 bytes"},
      {"an endless type name", LittleEndian32(1024) + '\0' + "Rec|", "the channel type of entry 0 is longer than 1024"},
      {"a count of two billion", LittleEndian32(0x7FFFFFFF) + '\0', "channels exceed the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture capture(LOG_LEVEL_VERBOSE);
    GeneratedBuffer buffer(header + c.map, size, 'n');
    DataEventReader reader(&buffer, size);
    ASSERT_TRUE(reader.ReadHeader(2));
    std::map<std::string, std::string> map;
    EXPECT_FALSE(reader.ReadChannelMap(map));
    EXPECT_TRUE(map.empty());
    EXPECT_THAT(capture.Errors(), Contains(HasSubstr(c.error)));
    EXPECT_LT(reader.GetPosition(), 64 + 5 + 4 + DataEventReader::kMaxNameBytes + 1 + 1);
    EXPECT_LE(buffer.Served(), 2 * 4096 + 64);
    // No log line carries more than a cut of a name.
    for (const LogRecord& record : capture.Records()) EXPECT_LT(record.message.size(), 200u);
  }
}

}  // namespace
}  // namespace qv
