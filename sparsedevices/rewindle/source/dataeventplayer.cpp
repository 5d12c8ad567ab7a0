#include "dataeventplayer.h"

#include "dataeventreader.h"
#include "logger.h"

namespace qv {
namespace {

// The file stream reads this much at a time.
constexpr size_t kStreamBufferBytes = 256 * 1024;
// A payload buffer that grew beyond this for one large record is given back.
constexpr size_t kKeptPayloadCapacity = 1024 * 1024;

}  // namespace

DataEventPlayer::DataEventPlayer(DataEventPlayerOwner* owner) : owner_(owner) {}

DataEventPlayer::~DataEventPlayer() {
  if (file_) StopPlayback();
}

bool DataEventPlayer::StartPlayback(const std::string& path, uint32_t recordingVersion) {
  filePath_ = path;
  if (filePath_.empty()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to start playback, data event recording file path is empty");
    return false;
  }
  // Whatever happens below, an earlier playback is over.
  playingFile_.store(false);
  channelsReady_.store(false);
  if (!OpenPlaybackFile()) return false;
  auto fail = [this]() {
    ClosePlaybackFile();
    return false;
  };
  if (!reader_->ReadHeader(recordingVersion)) return fail();
  if (reader_->AtChannelMap()) {
    // No records: nothing plays.
    StopPlayback();
    return true;
  }
  if (!reader_->ReadChannelMap(channelMap_)) return fail();
  if (!reader_->ReadTimeOffset(nextRecordTimeMs_)) return fail();
  QV_LOG(LOG_LEVEL_VERBOSE, "first message time offset %ld", static_cast<long>(nextRecordTimeMs_));
  channelsReady_.store(false);
  playingFile_.store(true);
  return true;
}

bool DataEventPlayer::OpenPlaybackFile() {
  if (!ClosePlaybackFile()) return false;
  file_ = std::make_unique<std::ifstream>();
  streamBuffer_.resize(kStreamBufferBytes);
  file_->rdbuf()->pubsetbuf(streamBuffer_.data(), static_cast<std::streamsize>(streamBuffer_.size()));
  QV_LOG(LOG_LEVEL_VERBOSE, "Opening data event playback file %s", filePath_.c_str());
  file_->open(filePath_, std::ios::in | std::ios::binary);
  if (!file_->is_open()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s", filePath_.c_str());
    file_.reset();
    return false;
  }
  const std::streampos end = file_->rdbuf()->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  if (file_->bad() || end == std::streampos(-1) ||
      file_->rdbuf()->pubseekpos(0, std::ios_base::in) != std::streampos(0)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s, file is corrupt", filePath_.c_str());
    file_.reset();
    return false;
  }
  reader_ = std::make_unique<DataEventReader>(file_->rdbuf(), static_cast<int64_t>(end));
  return true;
}

bool DataEventPlayer::ClosePlaybackFile() {
  bool closed = true;
  if (file_) {
    file_->close();
    if (file_->is_open()) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to close data event playback file %s", filePath_.c_str());
      closed = false;
    }
    reader_.reset();
    file_.reset();
  }
  producers_.clear();
  channelMap_.clear();
  return closed;
}

bool DataEventPlayer::StopPlayback() {
  QV_LOG(LOG_LEVEL_VERBOSE, "stopping playback");
  if (!ClosePlaybackFile()) return false;
  playingFile_.store(false);
  return true;
}

void DataEventPlayer::ResetChannels() {
  producers_.clear();
  channelsReady_.store(false);
}

void DataEventPlayer::InitChannels() {
  QV_LOG(LOG_LEVEL_VERBOSE, "Initializing playback channels");
  producers_.clear();
  std::vector<std::string> made;
  for (const auto& [name, type] : channelMap_) {  // ascending byte order of the names
    ChannelProducer* producer = owner_->MakeProducerChannel(name, type);
    if (producer == nullptr) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to retrieve producer channel %s for playback", name.c_str());
      continue;
    }
    QV_LOG(LOG_LEVEL_INFO, "Inserting a channel %s", name.c_str());
    producers_[name] = producer;
    made.push_back(name);
  }
  owner_->MapPlaybackChannels(made);
  channelsReady_.store(true);
}

bool DataEventPlayer::OnUpdate() {
  if (!playingFile_.load() || !file_) return true;
  if (!channelsReady_.load()) {
    // This update only makes the channels; what falls due meanwhile goes
    // out with the next one.
    InitChannels();
    return true;
  }
  const int64_t now = owner_->GetPlaybackTimer();
  QV_LOG(LOG_LEVEL_VERBOSE, "Current time %ld", static_cast<long>(now));
  QV_LOG(LOG_LEVEL_VERBOSE, "Waiting on next message time of %ld", static_cast<long>(nextRecordTimeMs_));
  if (!PublishDueRecords(now)) {
    QV_LOG(LOG_LEVEL_ERROR, "Stopping the playback of %s, its data event file is damaged", filePath_.c_str());
    StopPlayback();
    return true;
  }
  if (reader_->AtChannelMap()) StopPlayback();
  return true;
}

bool DataEventPlayer::PublishDueRecords(int64_t now) {
  while (now > nextRecordTimeMs_) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Sending playback message @ %ld", static_cast<long>(now));
    if (!reader_->ReadRecord(recordName_, payload_)) return false;
    const auto producer = producers_.find(recordName_);
    if (producer != producers_.end()) {
      producer->second->SetDataFromBytes(payload_.data(), static_cast<uint32_t>(payload_.size()));
    }
    if (payload_.capacity() > kKeptPayloadCapacity) std::vector<char>().swap(payload_);
    if (reader_->AtChannelMap()) return true;
    if (!reader_->ReadTimeOffset(nextRecordTimeMs_)) return false;
    QV_LOG(LOG_LEVEL_VERBOSE, "Next message time offset %ld", static_cast<long>(nextRecordTimeMs_));
  }
  return true;
}

}  // namespace qv
