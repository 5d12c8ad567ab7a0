// DataEventPlayer: plays one data-event file back onto producer channels.
//
// A data-event file holds every channel data event a recording saw, each
// with its time offset, followed by a map of the recorded channels and
// their channel types (dataeventreader.h has the byte layout). StartPlayback
// opens the file, reads its header and channel map and the first record's
// time offset. The first OnUpdate after a start only makes the channels: it
// asks the owner for the producer channel of every map entry, in ascending
// byte order of the names, keeps them by name and has the owner map those
// it got to the device. Every later OnUpdate publishes, in file order,
// every record whose time offset the given playback clock is strictly past;
// the player stops in the update that publishes the last record. A record
// goes out through its channel's producer (ChannelProducer::SetDataFromBytes:
// parsed, kept and sent again); a record of a channel without a producer is
// read and dropped.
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

// What the player needs of the device that plays it back. The playback
// device implements it; tests implement it with a fake.
//
// The player calls it on the device thread only.
class DataEventPlayerOwner {
 public:
  virtual ~DataEventPlayerOwner() = default;

  // The device's producer channel `name` of channel type `type` (a name the
  // channel factory knows, such as "Timestamp"), made and registered when
  // the device has none; null when the type does not fit or the channel
  // cannot be made. The pointer must stay valid until the device clears its
  // channels; a device that clears them calls DataEventPlayer::ResetChannels
  // first.
  virtual ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& type) = 0;
  // Maps the device as producer of the channels `names` (those the player
  // got, in the order it asked for them) at the Vek. The player goes on
  // whatever it gives.
  virtual bool MapPlaybackChannels(const std::vector<std::string>& names) = 0;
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
  // One update while playing (see above), at playback clock `nowMs`
  // (milliseconds since the playback started). Always true; a damaged
  // record stops the player with an error.
  bool OnUpdate(int64_t nowMs);
  // Closes the file and leaves the playing state. False when closing the
  // file reports an error (logged); the player stops all the same.
  bool StopPlayback();
  bool IsPlaying() const { return playingFile_.load(); }
  // The producers were made since the last start or ResetChannels.
  bool AreChannelsReady() const { return channelsReady_.load(); }
  // The owner is about to delete the producer channels: the player forgets
  // them, and its next update makes them again and publishes nothing.
  void ResetChannels();

 private:
  class FileBuffer;  // the descriptor's stream buffer

  bool Start(int fileDescriptor, uint32_t recordingVersion);
  // Adds the read error of the file, if there is one, to the log.
  void LogReadError() const;
  bool ClosePlaybackFile();
  // Asks the owner for the producers of the channel map and has it map them.
  void InitChannels();
  void Update(int64_t nowMs);
  // Publishes every due record; false on a damaged record.
  bool PublishDueRecords(int64_t now);

  DataEventPlayerOwner* owner_;  // not owned
  std::atomic<bool> channelsReady_{false};
  std::atomic<bool> playingFile_{false};
  std::string filePath_;
  std::unique_ptr<FileBuffer> file_;
  std::unique_ptr<DataEventReader> reader_;
  // Recorded channel name to its producer (owned by the device), filled by
  // InitChannels.
  std::unordered_map<std::string, ChannelProducer*> producers_;
  // Recorded channel name to channel type name, from the file.
  std::map<std::string, std::string> channelMap_;
  int64_t nextRecordTimeMs_ = 0;
  // Reused from record to record.
  std::string recordName_;
  std::vector<char> payload_;
};

}  // namespace qv
