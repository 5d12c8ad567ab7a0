/*
 * Plays a recorded data event file back into live channels, driven by periodic calls to OnUpdate.
 * Starting a playback checks and rewinds the descriptor, then reads the header, the channel map
 * and the time offset of the first record. The first update after that only makes the producer
 * channels; later ones publish each record whose time has passed, and playback stops by itself
 * once the reader stands at the channel map behind the last record. FileBuffer owns the descriptor
 * and the reader borrows the buffer, so they are torn down in the reverse order.
 */
#include "dataeventplayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <streambuf>

#include "dataeventreader.h"
#include "logger.h"
#include "osutils.h"
#include "stringutils.h"

namespace qv {
namespace {

// The file is read this much at a time.
constexpr size_t kStreamBufferBytes = 256 * 1024;
// A payload buffer that grew beyond this for one large record is given back.
constexpr size_t kKeptPayloadCapacity = 1024 * 1024;

}  // namespace

// A read-only stream buffer over a file descriptor it owns. A read error
// ends the input like the end of the file and is kept for the log; nothing
// here throws once the buffer is allocated.
class DataEventPlayer::FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(int fd) noexcept : fd_(fd) {}
  ~FileBuffer() override { Close(); }
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  // Kept apart from the noexcept constructor so that the object owns the descriptor before
  // anything can throw: a failed allocation here still gets it closed.
  void Allocate(size_t bytes) { buffer_.resize(bytes); }
  // The errno of the first failed read, 0 when none failed.
  int ReadError() const { return readError_; }
  // False when close reports an error; the descriptor is released either way.
  bool Close() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    // Forgetting the number makes a second call, such as the destructor's, do nothing; the system
    // may have given that number to another file by then.
    fd_ = -1;
    return result == 0 || errno == EINTR;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const ssize_t got = Read(buffer_.data(), buffer_.size());
    if (got <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  // With 100 bytes buffered and 300000 wanted, the 100 are copied first, then the other 299900 are
  // read directly, as they are no fewer than the 262144 the buffer holds. If that read gives only
  // 200000, the last 99900 go through underflow. The result is below count only at the end of the
  // file or after a read error.
  std::streamsize xsgetn(char* out, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      const std::streamsize buffered = egptr() - gptr();
      if (buffered > 0) {
        const std::streamsize take = std::min(buffered, count - done);
        std::memcpy(out + done, gptr(), static_cast<size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
      } else if (count - done >= static_cast<std::streamsize>(buffer_.size())) {
        // A large read goes straight into its destination.
        const ssize_t got = Read(out + done, static_cast<size_t>(count - done));
        if (got <= 0) break;
        done += got;
      } else if (underflow() == traits_type::eof()) {
        break;
      }
    }
    return done;
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0 || fd_ < 0) return pos_type(off_type(-1));
    off_type target = offset;
    if (dir == std::ios_base::cur) {
      // The descriptor stands at the end of what was buffered, so the unread part is taken off:
      // after a first read of 262144 bytes with 100 consumed, 262144 - 262044 gives 100.
      target += filePosition_ - (egptr() - gptr());
    } else if (dir == std::ios_base::end) {
      const off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) return pos_type(off_type(-1));
      target += end;
    }
    const off_t at = ::lseek(fd_, static_cast<off_t>(target), SEEK_SET);
    if (at < 0) return pos_type(off_type(-1));
    // Empties the get area, or the next read would return bytes from before the seek.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    filePosition_ = at;
    return pos_type(at);
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }

 private:
  ssize_t Read(char* into, size_t bytes) {
    if (fd_ < 0 || bytes == 0) return 0;
    ssize_t got;
    do {
      got = ::read(fd_, into, bytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && readError_ == 0) readError_ = errno;
    // Counted here for buffered and direct reads alike, as seekoff works out the current position
    // from it.
    if (got > 0) filePosition_ += got;
    return got;
  }

  int fd_;
  int readError_ = 0;
  off_type filePosition_ = 0;  // where the descriptor stands
  std::vector<char> buffer_;
};

DataEventPlayer::DataEventPlayer(DataEventPlayerOwner* owner) : owner_(owner) {}

DataEventPlayer::~DataEventPlayer() {
  if (file_) StopPlayback();
}

bool DataEventPlayer::StartPlayback(const std::string& path, uint32_t recordingVersion) {
  if (path.empty()) {
    StopPlayback();  // whatever happens, an earlier playback is over
    QV_LOG(LOG_LEVEL_ERROR, "Failed to start playback, data event recording file path is empty");
    return false;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the descriptor
  // form refuses anything but a regular file before it reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, since closing the earlier file and logging may change errno.
    const int error = errno;
    StopPlayback();
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s: %s", PrintableText(path).c_str(),
           GetErrorString(error).c_str());
    return false;
  }
  return StartPlayback(fd, path, recordingVersion);
}

// Takes over the descriptor whatever the result: it is closed on every failure as well, so the
// caller must not close it again.
bool DataEventPlayer::StartPlayback(int fileDescriptor, const std::string& displayPath, uint32_t recordingVersion) {
  // Whatever happens below, an earlier playback is over.
  playingFile_.store(false);
  channelsReady_.store(false);
  ClosePlaybackFile();
  filePath_.clear();
  if (fileDescriptor < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s, it has no file descriptor",
           PrintableText(displayPath).c_str());
    return false;
  }
  // A throwing new would leave this function with the descriptor still open and owned by nobody.
  file_.reset(new (std::nothrow) FileBuffer(fileDescriptor));
  if (!file_) {
    ::close(fileDescriptor);
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s, out of memory",
           PrintableText(displayPath).c_str());
    return false;
  }
  // From here the descriptor belongs to file_.
  bool started = false;
  try {
    filePath_ = displayPath;
    started = Start(fileDescriptor, recordingVersion);
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to start the playback of %s: %s", PrintableText(filePath_).c_str(), e.what());
  }
  if (!started) {
    ClosePlaybackFile();
    return false;
  }
  return true;
}

bool DataEventPlayer::Start(int fd, uint32_t recordingVersion) {
  const std::string shownPath = PrintableText(filePath_);
  QV_LOG(LOG_LEVEL_VERBOSE, "Opening data event playback file %s", shownPath.c_str());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s: %s", shownPath.c_str(),
           GetErrorString(errno).c_str());
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s, it is not a regular file", shownPath.c_str());
    return false;
  }
  // The flag served only the opening; by now the file is known to be regular. A failure to clear
  // it is ignored.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file_->Allocate(kStreamBufferBytes);
  // A descriptor handed in by a caller may stand anywhere; this also brings filePosition_ in line
  // with it.
  if (file_->pubseekpos(0, std::ios_base::in) != std::streampos(0)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s, it cannot be read from its start",
           shownPath.c_str());
    return false;
  }
  reader_ = std::make_unique<DataEventReader>(file_.get(), static_cast<int64_t>(info.st_size));
  if (!reader_->ReadHeader(recordingVersion)) {
    LogReadError();
    return false;
  }
  if (reader_->AtChannelMap()) {
    // No records: nothing plays.
    StopPlayback();
    return true;
  }
  // The offset is read ahead of its record: PublishDueRecords expects nextRecordTimeMs_ to belong
  // to the record that ReadRecord gives next.
  if (!reader_->ReadChannelMap(channelMap_) || !reader_->ReadTimeOffset(nextRecordTimeMs_)) {
    LogReadError();
    return false;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "first message time offset %ld", static_cast<long>(nextRecordTimeMs_));
  channelsReady_.store(false);
  playingFile_.store(true);
  return true;
}

// Adds the system's reason when a read failed; for damaged contents there is no errno and nothing
// is logged here.
void DataEventPlayer::LogReadError() const {
  if (file_ && file_->ReadError() != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to read data event playback file %s: %s", PrintableText(filePath_).c_str(),
           GetErrorString(file_->ReadError()).c_str());
  }
}

bool DataEventPlayer::ClosePlaybackFile() {
  bool closed = true;
  // The reader goes first because it holds a plain pointer to the buffer.
  reader_.reset();
  if (file_) {
    if (!file_->Close()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to close data event playback file %s", PrintableText(filePath_).c_str());
      closed = false;
    }
    file_.reset();
  }
  producers_.clear();
  channelMap_.clear();
  return closed;
}

bool DataEventPlayer::StopPlayback() {
  QV_LOG(LOG_LEVEL_VERBOSE, "stopping playback");
  const bool closed = ClosePlaybackFile();
  playingFile_.store(false);
  return closed;
}

// The file and the position in it stay, so a running playback makes its channels anew at the next
// update and goes on with the next record.
void DataEventPlayer::ResetChannels() {
  channelsReady_.store(false);
  producers_.clear();
}

void DataEventPlayer::InitChannels() {
  QV_LOG(LOG_LEVEL_VERBOSE, "Initializing playback channels");
  producers_.clear();
  std::vector<std::string> made;
  for (const auto& [name, type] : channelMap_) {  // ascending byte order of the names
    ChannelProducer* producer = owner_->MakeProducerChannel(name, type);
    if (producer == nullptr) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to retrieve producer channel %s for playback",
             PrintableText(name, kLoggedNameBytes).c_str());
      // Its records are still read later, but dropped for want of a producer.
      continue;
    }
    QV_LOG(LOG_LEVEL_INFO, "Inserting a channel %s", PrintableText(name, kLoggedNameBytes).c_str());
    producers_[name] = producer;
    made.push_back(name);
  }
  // A channel left unmapped still plays.
  owner_->MapPlaybackChannels(made);
  channelsReady_.store(true);
}

// Returns true even when the playback has just been stopped by an error.
bool DataEventPlayer::OnUpdate(int64_t nowMs) {
  try {
    Update(nowMs);
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Stopping the playback of %s: %s", PrintableText(filePath_).c_str(), e.what());
    StopPlayback();
  }
  return true;
}

void DataEventPlayer::Update(int64_t now) {
  if (!playingFile_.load() || !file_) return;
  if (!channelsReady_.load()) {
    // This update only makes the channels; what falls due meanwhile goes
    // out with the next one.
    InitChannels();
    return;
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Current time %ld", static_cast<long>(now));
  QV_LOG(LOG_LEVEL_VERBOSE, "Waiting on next message time of %ld", static_cast<long>(nextRecordTimeMs_));
  if (!PublishDueRecords(now)) {
    LogReadError();
    QV_LOG(LOG_LEVEL_ERROR, "Stopping the playback of %s, its data event file is damaged",
           PrintableText(filePath_).c_str());
    StopPlayback();
    return;
  }
  if (reader_->AtChannelMap()) StopPlayback();
}

bool DataEventPlayer::PublishDueRecords(int64_t now) {
  // A record is due only once its time has passed: with offsets 40, 80 and 120, an update at 120
  // sends the first two and leaves the third for a later one.
  while (now > nextRecordTimeMs_) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Sending playback message @ %ld", static_cast<long>(now));
    // Read even when no producer wants it, to bring the reader to what follows.
    if (!reader_->ReadRecord(recordName_, payload_)) return false;
    const auto producer = producers_.find(recordName_);
    if (producer != producers_.end()) {
      producer->second->SetDataFromBytes(payload_.data(), static_cast<uint32_t>(payload_.size()));
    }
    // Swapping with an empty vector frees the memory, which clear() would keep.
    if (payload_.capacity() > kKeptPayloadCapacity) std::vector<char>().swap(payload_);
    // Behind the last record stands the channel map, not another time offset, so this is asked
    // before reading one; Update then ends the playback.
    if (reader_->AtChannelMap()) return true;
    if (!reader_->ReadTimeOffset(nextRecordTimeMs_)) return false;
    QV_LOG(LOG_LEVEL_VERBOSE, "Next message time offset %ld", static_cast<long>(nextRecordTimeMs_));
  }
  return true;
}

}  // namespace qv
