// DataEventPlayer: plays one data-event file back onto producer channels.
//
// A data-event file holds every channel data event a recording saw, each
// with its time offset, followed by a map of the recorded channels and
// their channel types (dataeventreader.h has the byte layout). StartPlayback
// opens the file, reads its header and channel map and the first record's
// time offset. The first OnUpdate after that creates one producer channel
// per map entry through the owner and asks the owner to map them; it
// publishes nothing. Every later OnUpdate takes the owner's playback clock
// once and publishes, in file order, every record whose time offset the
// clock is strictly past; the player stops in the update that publishes
// the last record. A record goes out through its channel's
// ChannelProducer::SetDataFromBytes (parsed, kept and sent again); a record
// of a channel without a producer is read and dropped.
//
// The file is read through its descriptor with a buffer of our own, one
// record at a time; nothing is loaded whole, and every length read from the
// file is checked against what is left before anything is allocated for it.
// Only a regular file is played: a folder, a FIFO, a device or (by path) a
// link is refused before anything is read, so a start never blocks on it.
// A damaged file (a record that runs past the channel map or the end of the
// file, a map offset beyond the end of the file, an unreadable map, a map
// over the reader's limits, a read error) fails the start or stops the
// player with an error; no exception leaves the player, and it never ends
// the process.
//
// Threads: everything runs on the owning device's thread (the owner routes
// calls from other threads through its host). IsPlaying and
// AreChannelsReady may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "channelproducer.h"

namespace qv {

class DataEventReader;

// What the player needs of the device that plays it back: its producer
// channels, their mapping at the Vek, and the playback clock. The playback
// device implements it; tests implement it with a fake.
//
// The player calls these on the device thread only.
class DataEventPlayerOwner {
 public:
  virtual ~DataEventPlayerOwner() = default;

  // The device's producer channel `channelName`, created and registered
  // when the device has none, of channel type `channelTypeName` (a name the
  // channel factory knows, such as "Timestamp"); null when the type does
  // not fit or cannot be made. The device keeps ownership. The pointer must
  // stay valid until the device clears its channels; a device that clears
  // them calls DataEventPlayer::ResetChannels first.
  virtual ChannelProducer* MakeProducerChannel(const std::string& channelName,
                                               const std::string& channelTypeName) = 0;
  // Maps the device at the Vek as producer of these channels (and of its
  // own timer channel). The player does not use the result.
  virtual bool MapPlaybackChannels(const std::vector<std::string>& channelNames) = 0;
  // The playback clock: milliseconds since the playback started, brought
  // up to date by the owner before it calls DataEventPlayer::OnUpdate.
  virtual int64_t GetPlaybackTimer() const = 0;
};

class DataEventPlayer {
 public:
  // `owner` is not owned and must outlive the player.
  explicit DataEventPlayer(DataEventPlayerOwner* owner);
  // Stops the playback when a file is open.
  ~DataEventPlayer();
  DataEventPlayer(const DataEventPlayer&) = delete;
  DataEventPlayer& operator=(const DataEventPlayer&) = delete;

  // Plays the file open on `fileDescriptor` from its first byte (the
  // descriptor's offset must be 0) and prepares its first record. The
  // player takes the descriptor over: it closes it when the playback stops
  // or the start fails. `displayPath` names the file in log lines only.
  // `recordingVersion` is the archive manifest's "RecordingVersion" as read
  // (1 selects the older header form). True with IsPlaying() false for a
  // file without records. False (logged, the descriptor closed) for a
  // negative descriptor, one that is not a regular file, or a damaged header
  // or channel map. A start while playing closes the open file first.
  bool StartPlayback(int fileDescriptor, const std::string& displayPath, uint32_t recordingVersion);
  // Opens `path` without following a link at its end and without blocking
  // (a FIFO is refused, not waited on) and plays it as above. False as above
  // and for an empty path or a file that cannot be opened.
  bool StartPlayback(const std::string& path, uint32_t recordingVersion);
  // One update while playing (see above). Always true; a damaged record
  // stops the player with an error.
  bool OnUpdate();
  // Closes the file and leaves the playing state. False when closing the
  // file reports an error (logged); the player stops all the same.
  bool StopPlayback();
  bool IsPlaying() const { return playingFile_.load(); }
  bool AreChannelsReady() const { return channelsReady_.load(); }
  // Forgets the producer channels (the owner is about to delete them); the
  // next update creates and maps them again before it publishes.
  void ResetChannels();

  // The channel map of the open file: channel name to channel type name.
  const std::map<std::string, std::string>& GetChannelMap() const { return channelMap_; }

 private:
  class FileBuffer;  // the descriptor's stream buffer

  bool Start(int fileDescriptor, uint32_t recordingVersion);
  // Adds the read error of the file, if there is one, to the log.
  void LogReadError() const;
  bool ClosePlaybackFile();
  void Update();
  void InitChannels();
  // Publishes every due record; false on a damaged record.
  bool PublishDueRecords(int64_t now);

  DataEventPlayerOwner* owner_;  // not owned
  std::atomic<bool> channelsReady_{false};
  std::atomic<bool> playingFile_{false};
  std::unordered_map<std::string, ChannelProducer*> producers_;  // owned by the device
  std::string filePath_;
  std::unique_ptr<FileBuffer> file_;
  std::unique_ptr<DataEventReader> reader_;
  std::map<std::string, std::string> channelMap_;
  int64_t nextRecordTimeMs_ = 0;
  // Reused from record to record.
  std::string recordName_;
  std::vector<char> payload_;
};

}  // namespace qv
