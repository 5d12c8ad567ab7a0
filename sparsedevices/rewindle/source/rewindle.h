// Rewindle: the playback device.
//
// It owns the recording archive and the data-event player, keeps the
// playback clock and publishes it on its timer channel ("<name>_PlaybackTimer",
// type "Timestamp"), tells the other devices of a session to start and stop
// playing their own recorded files, and reports the session as device events
// (started, stopping, stopped; the archive adds loaded and unloaded).
//
// Playback states, as the four flags show them:
//   idle          nothing set
//   start pending startPending, playing      (the next OnUpdate asks the peers)
//   playing       playing
//   stop pending  playing, stopping, stopPending (the next OnUpdate stops)
// StartPlayback and StopPlayback only accept a change; the messages to the
// peers always go out from OnUpdate. A stop that fails to close the player
// still leaves the device idle, with the stopped event queued and an error
// logged, so a later start is never refused for good.
//
// The archive path lives only in the configuration setting "RecordingPath";
// GetArchivePath reads it back in absolute form, SetArchivePath stores it
// with ".recording" appended when the file name has no extension.
//
// Peers named in SetActiveDeviceAddresses are used only when their address
// is a local endpoint (LOOPBACK, IPC, or SOCKET on localhost / 127.x / ::1);
// others are left out with the warning "Failed to get req rep pipe for
// <name>".
//
// Re-initialisation (a prune by the Vek) runs Uninit, which clears the
// channels, and then Init again. ClearChannels first forgets the timer
// channel and makes the player forget its channels, so nothing publishes
// through a deleted channel; Init makes the timer channel anew and the player
// makes and maps its channels again on its next update.
//
// Threads: everything runs on the device thread: the framework's calls, the
// request handlers, and the console and start-up calls, which the
// application posts to the device thread through its host. IsPlaying,
// GetPlaybackTimer and the flags behind them are atomic and may be read from
// any thread; nothing else may.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dataeventplayer.h"
#include "recordingarchive.h"
#include "sparsedevice.h"
#include "timesource.h"

namespace qv {

class ASparseDeviceCommandHandler;
class AMessagePipeRequestReply;
class ChannelProducer;

class Rewindle : public SparseDevice {
 public:
  // The device takes `handler` over and makes it its command handler 0
  // (null: the standard one).
  explicit Rewindle(ASparseDeviceCommandHandler* handler,
                    std::shared_ptr<TimeSource> timeSource = RealTimeSource());
  // Stops a running playback (the peers are told) and closes the archive
  // (its folder is removed). Events queued here are never delivered.
  ~Rewindle() override;

  bool Init(const ManifestProcessor::ManifestData& manifest, SparseDeviceOwner* application) override;
  bool OnUpdate() override;
  void ClearChannels() override;

  // Accepts a start: loads the archive when needed, restarts the clock
  // (the timer carries 0 at once), narrows the recording map to the active
  // devices and starts the player. False when already playing, or when the
  // load or the player's start fails.
  bool StartPlayback();
  // Accepts a stop. False only when a stop is already under way; true (with
  // a warning) when idle.
  bool StopPlayback();
  // Replaces the active devices: name -> text form of its request address.
  void SetActiveDeviceAddresses(const std::unordered_map<std::string, std::string>& addresses);
  // Sends qv.sd.StartPlayback to every active device with files (those
  // without files are dropped). False when any device failed; every device
  // is asked all the same.
  bool IssueStartPlayback();
  // Sends qv.sd.StopPlayback to every active device; clears stopPending.
  // Always true.
  bool IssueStopPlayback();
  // Brings the clock up to date and publishes it on the timer channel.
  void UpdatePlaybackTime();

  // Maps the timer channel, then the given channels, to this device (the
  // player calls it once its channels exist).
  bool MapPlaybackChannels(const std::vector<std::string>& channelNames);
  int64_t GetPlaybackTimer() const { return elapsedMs.load(); }

  std::string GetArchivePath();
  void SetArchivePath(const std::string& path);
  bool LoadArchive();
  // The archive is loaded and its data-event file still exists.
  bool IsArchiveLoaded() const;
  bool IsPlaying() const { return playing.load(); }
  bool IsStopping() const { return stopping.load(); }
  RecordingArchive& GetRecordingArchive() { return recordingArchive; }
  const RecordingArchive& GetRecordingArchive() const { return recordingArchive; }
  uint64_t GetRecordingDuration() const;
  // Names of the active devices, for tests and status output.
  std::vector<std::string> GetActiveDeviceNames() const;

  static const char* const kTimerSuffix;    // "_PlaybackTimer"
  static const char* const kTimerType;      // "Timestamp"
  static const char* const kRecordingPathSetting;  // "RecordingPath"
  static constexpr int64_t kPeerTimeoutMs = 15000;
  // How long each request to a peer device waits (default kPeerTimeoutMs).
  int64_t GetPeerTimeoutMs() const { return peerTimeoutMs_; }
  void SetPeerTimeoutMs(int64_t timeoutMs) { peerTimeoutMs_ = timeoutMs; }

 private:
  // The player's and the archive's view of this device.
  class PlayerOwner : public DataEventPlayerOwner {
   public:
    explicit PlayerOwner(Rewindle* device) : device_(device) {}
    ChannelProducer* MakeProducerChannel(const std::string& channelName,
                                         const std::string& channelTypeName) override;
    bool MapPlaybackChannels(const std::vector<std::string>& channelNames) override;
    int64_t GetPlaybackTimer() const override { return device_->GetPlaybackTimer(); }

   private:
    Rewindle* device_;
  };
  class ArchiveOwner : public RecordingArchiveOwner {
   public:
    explicit ArchiveOwner(Rewindle* device) : device_(device) {}
    bool QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) override;

   private:
    Rewindle* device_;
  };

  std::string DeviceName() const;
  // Carries out an accepted stop: peers, player, flags, stopped event.
  bool CarryOutStop();

  std::atomic<bool> startPending{false};
  std::atomic<bool> stopPending{false};
  std::atomic<bool> playing{false};
  std::atomic<bool> stopping{false};
  // Pipes belong to the device's pipe provider.
  std::unordered_map<std::string, AMessagePipeRequestReply*> activeDevices;
  // Owned by the device's producer channel map; null while it does not exist.
  ChannelProducer* playbackTimerChannel = nullptr;
  std::atomic<int64_t> elapsedMs{0};
  int64_t playbackStartTime = 0;
  int64_t peerTimeoutMs_ = kPeerTimeoutMs;
  PlayerOwner playerOwner{this};
  ArchiveOwner archiveOwner{this};
  DataEventPlayer dataEventPlayer{&playerOwner};
  RecordingArchive recordingArchive{&archiveOwner};
};

}  // namespace qv
