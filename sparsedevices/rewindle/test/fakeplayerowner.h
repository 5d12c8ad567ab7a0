// A stand-in for the playback device as the data-event player sees it: it
// makes recording producer channels for a few known channel types, notes
// every request and mapping, and runs the playback clock on a fake time
// source that Update hands to the player.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channelproducer.h"
#include "dataeventplayer.h"
#include "timesource.h"

namespace qv {
namespace testing {

struct Publication {
  std::string channel;
  std::string payload;
  bool operator==(const Publication& other) const {
    return channel == other.channel && payload == other.payload;
  }
};

class RecordingProducer : public ChannelProducer {
 public:
  RecordingProducer(std::string name, std::vector<Publication>* log)
      : ChannelProducer(nullptr), name_(std::move(name)), log_(log) {}
  bool SetDataFromBytes(const void* bytes, uint32_t size) override {
    log_->push_back({name_, std::string(static_cast<const char*>(bytes), size)});
    return true;
  }
  bool SetDataFromMessage(const google::protobuf::MessageLite&) override { return false; }

 private:
  std::string name_;
  std::vector<Publication>* log_;
};

class FakePlayerOwner : public DataEventPlayerOwner {
 public:
  FakePlayerOwner() : startNs_(time.NowNs()) {}

  ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& type) override {
    requested.push_back({name, type});
    if (knownTypes.count(type) == 0) return nullptr;
    auto& channel = channels[name];
    if (!channel) channel = std::make_unique<RecordingProducer>(name, &published);
    return channel.get();
  }

  bool MapPlaybackChannels(const std::vector<std::string>& names) override {
    mappings.push_back(names);
    return true;
  }

  // One device update of `player` at the playback clock.
  bool Update(DataEventPlayer& player) { return player.OnUpdate(ClockMs()); }

  int64_t ClockMs() const { return (time.NowNs() - startNs_) / 1000000; }

  // Moves the playback clock to `ms` since the start.
  void SetClockMs(int64_t ms) { time.Set(startNs_ + ms * 1000000); }

  FakeTimeSource time;
  std::set<std::string> knownTypes{"Integer", "Timestamp"};
  std::map<std::string, std::unique_ptr<RecordingProducer>> channels;
  std::vector<std::pair<std::string, std::string>> requested;  // every MakeProducerChannel call
  std::vector<std::vector<std::string>> mappings;                // every MapPlaybackChannels call
  std::vector<Publication> published;

 private:
  int64_t startNs_;
};

}  // namespace testing
}  // namespace qv
