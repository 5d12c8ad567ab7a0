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
//   start pending startPending_, playing_    (the next OnUpdate asks the peers)
//   playing       playing_ (the start round may still be open)
//   stop pending  playing_, stopping_, stopPending_ (the next OnUpdate stops)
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
// <name>". A request pipe is taken only for a peer that is sent to: one
// with files in the recording map, other than this device, one pipe for
// each peer name, also where two names share an address. Peer pipes have a
// local identity of their own (the device name, kPeerIdentitySuffix, '/'
// and the peer's name; it only keys the provider's pipe), so a peer never
// shares a pipe with the device's own conversations or with another peer;
// a local address to which no pipe can be made leaves its device out of
// the session ("Failed to get req rep pipe for <name>"): nothing is sent to
// it and its files are narrowed away until the archive is loaded again,
// without failing the round. An address that is one of this device's
// endpoints or the Vek's is refused as a peer ("Refusing <name> as a peer:
// ..."), since only this device's thread, or the Vek on its own terms,
// would answer there. The pipes are released when the session's stop has been sent and
// when the addresses are replaced, so the provider holds none between
// sessions and none for addresses that are no longer named.
//
// The start round: the update that carries out a start sends
// qv.sd.StartPlayback to every peer with files, one after the other without
// waiting, and plays on; each update then takes one look at the awaited
// pipes (a single system call for all of them) and reads, without waiting,
// those that hold an answer, so silent peers cost the update next to
// nothing. The clock runs from the start's acceptance (the timer carries 0
// then, once). The round ends when every peer has answered
// or one peer timeout (GetPeerTimeoutMs, on the time source) after the
// sends, however many peers are silent; the started event is queued at its
// end when every peer accepted. A peer that refused, did not answer in time
// or could not be reached (or was refused) has its files set aside for this
// playback (logged with its name, "struck off"), as if it had reported them
// finished, so the playback still ends by itself; it keeps its place among
// the active devices, is told to stop with the others when a start went to
// it, and is sent its start again by the next playback.
//
// A stop during the round waits for it in later updates: the update that
// would carry the stop out finds answers still out, so the playback stands
// still (no timer value, no record) and the stop is carried out in the
// update that ends the round, at its deadline at the latest; the device
// thread answers requests meanwhile, and each peer gets its start before
// its stop. Once the application is quitting, the answers that have come
// are taken and the rest given up on at once. The stop then sends
// qv.sd.StopPlayback to every peer a start went to and waits for those
// answers (one peer timeout in all, cut to kQuitPeerWaitMs once the
// application is quitting, so a silent peer never holds the shutdown past
// the application's grace). A request pipe whose answer never came is
// reopened by its next send, so a peer that never answered its start still
// gets its stop. The destructor ends an open round as a stop does, waiting
// at most until the round's deadline.
//
// The timing loop is OnUpdate alone: while playing it reads the clock once,
// publishes it on the timer channel and hands the same value to the player.
// In the first update after a start the player asks the device for its
// channels and has them mapped (MapPlaybackChannels; that update publishes
// no record); every later one publishes what the clock is strictly past.
// The session stops on its own once the clock reached the recording's
// duration, the player is done and no peer still plays a file.
//
// Re-initialisation (a prune by the Vek) runs Uninit, which clears the
// channels, and then Init again. ClearChannels first forgets the timer
// channel and resets the player's channels, so nothing publishes through a
// deleted channel; Init makes the timer channel anew and the player's next
// update makes and maps its channels again.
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
#include <unordered_set>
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

  // The control surface. The request handler, the console and the start-up
  // code drive the playback through these calls only; each states the rule
  // it applies, so a request and a console command differ only in what they
  // pass here:
  //   load    request: LoadArchive(path, ...), refused while playing;
  //           console, start-up: LoadArchive(), never refused
  //   start   request: StartPlayback(path, peers, ...), refused while
  //           playing; console, start-up: StartPlayback(), false (logged)
  //           while playing
  //   stop    everyone: StopPlayback()
  //   unload  request: UnloadRule::RefuseWhilePlaying; console: Always
  //   finish  request: FinishFiles
  //   status  request and console: GetStatus
  //
  // What a call that may be refused came to.
  enum class Outcome { kDone, kRefusedWhilePlaying, kFailed };
  // Unload refused while playing (requests), or unload at once whatever
  // the playback does (console).
  enum class UnloadRule { RefuseWhilePlaying, Always };
  // What the status replies and the console status lines show.
  struct Status {
    bool loaded = false;            // IsArchiveLoaded
    bool playing = false;
    std::string archivePath;        // absolute
    uint64_t durationMs = 0;        // of the loaded archive, 0 without one
    int64_t timerMs = 0;            // the playback clock
    uint32_t loadedVersion = 0;     // as read, before the upgrade
    uint32_t supportedVersion = 0;
  };

  // Loads the archive at the configured path, whatever the playback does
  // and whether or not it is loaded (console, start-up). False when the
  // load fails.
  bool LoadArchive();
  // Loads for a request: refused while playing; a non-empty `path` that
  // differs from the absolute archive path closes the loaded archive and
  // becomes the archive path; then loads unless already loaded.
  // `wasLoaded` tells whether it was loaded before (set unless refused).
  Outcome LoadArchive(const std::string& path, bool& wasLoaded);
  // Accepts a start: loads the archive when needed, restarts the clock
  // (the timer carries 0 at once), narrows the recording map to the active
  // devices and starts the player. False when already playing (logged),
  // or when the load or the player's start fails (console, start-up).
  bool StartPlayback();
  // Starts for a request: refused while playing (nothing logged); switches
  // the archive as LoadArchive(path, ...) does, replaces the active devices
  // with `addresses`, then starts as above (kFailed when that fails).
  // `wasLoaded` tells whether the archive was loaded before the start.
  Outcome StartPlayback(const std::string& path, const std::unordered_map<std::string, std::string>& addresses,
                        bool& wasLoaded);
  // Accepts a stop (every caller). False only when a stop is already under
  // way; true (with a warning) when idle.
  bool StopPlayback();
  // Closes the archive (its folder is removed) under `rule`. kFailed when
  // the folder could not be removed all the same (the archive is unloaded
  // regardless). `wasLoaded` tells whether it was loaded (set unless
  // refused).
  Outcome UnloadArchive(UnloadRule rule, bool& wasLoaded);
  // Strikes each of `files` off `device`'s list of files still playing.
  void FinishFiles(const std::string& device, const std::vector<std::string>& files);
  Status GetStatus();

  // Maps this device as producer of its timer channel and, when that
  // succeeded, of `channelNames` at the Vek. False when either mapping
  // failed (the second is not asked for when the first failed).
  bool MapPlaybackChannels(const std::vector<std::string>& channelNames);

  // Replaces the active devices: name -> text form of its request address.
  void SetActiveDeviceAddresses(const std::unordered_map<std::string, std::string>& addresses);

  int64_t GetPlaybackTimer() const { return elapsedMs_.load(); }
  std::string GetArchivePath();
  void SetArchivePath(const std::string& path);
  // The archive is loaded and its data-event file still exists.
  bool IsArchiveLoaded() const;
  bool IsPlaying() const { return playing_.load(); }
  bool IsStopping() const { return stopping_.load(); }
  const RecordingArchive& GetRecordingArchive() const { return recordingArchive_; }
  uint64_t GetRecordingDuration() const;
  // Names of the active devices, for tests and status output.
  std::vector<std::string> GetActiveDeviceNames() const;
  // Replaces the archive's folder operations (tests; not owned; null: the
  // default ones).
  void SetArchiveFolderOpsForTesting(ArchiveFolderOps* ops) { recordingArchive_.SetFolderOps(ops); }

  static const char* const kTimerSuffix;    // "_PlaybackTimer"
  static const char* const kTimerType;      // "Timestamp"
  static const char* const kRecordingPathSetting;  // "RecordingPath"
  static constexpr int64_t kPeerTimeoutMs = 15000;
  // Appended to the device name for the local identity of peer pipes.
  static const char* const kPeerIdentitySuffix;  // "/peer"
  // The most the stop waits for the peers' answers once the application is
  // quitting: enough for answering peers on a loaded machine, and well
  // inside the application's shutdown grace.
  static constexpr int64_t kQuitPeerWaitMs = 250;
  // A peer whose answer is awaited, and the pipe it comes on.
  struct AwaitedPeer {
    std::string name;
    AMessagePipeRequestReply* pipe;
  };
  // How long a round of requests to the peer devices waits for their
  // answers, in all (default kPeerTimeoutMs).
  int64_t GetPeerTimeoutMs() const { return peerTimeoutMs_; }
  void SetPeerTimeoutMs(int64_t timeoutMs) { peerTimeoutMs_ = timeoutMs; }

 private:
  // The player's and the archive's view of this device.
  class PlayerOwner : public DataEventPlayerOwner {
   public:
    explicit PlayerOwner(Rewindle* device) : device_(device) {}
    ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& type) override;
    bool MapPlaybackChannels(const std::vector<std::string>& names) override;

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
  // Closes the loaded archive and stores `path` when it is non-empty and
  // differs from the absolute archive path.
  void SwitchArchivePath(const std::string& path);
  // Carries out an accepted stop: peers, player, flags, stopped event.
  bool CarryOutStop();
  // Opens the start round: sends qv.sd.StartPlayback to every active device
  // with files (those without files are dropped), without waiting for the
  // answers.
  void IssueStartPlayback();
  // Reads the start answers that have come, without waiting, and ends the
  // round when none is still out or its deadline passed (the started event
  // is queued then when every peer accepted). False when the round ended
  // with a failed peer.
  bool CollectStartAnswers();
  void QueueStartedEvent();
  // Ends an open start round at once: see the header comment.
  void EndStartRound();
  // Ends an open start round, sends qv.sd.StopPlayback to every active
  // device a start went to, waits for the answers (see the header
  // comment), releases the request pipes and clears stopPending_. Always
  // true.
  bool IssueStopPlayback();
  bool Quitting() const;
  struct ActivePeer;
  // A peer's start failed: its files are set aside for this playback.
  void SetAsideFiles(const std::string& name, ActivePeer& peer);
  // The request pipe to `name` at `peer`'s address (the provider's, which
  // keeps one per address and identity); null (logged) when it cannot be
  // had or the address is one of this device's or the Vek's. `notMade`
  // (may be null) tells the first of these: the provider made no pipe.
  AMessagePipeRequestReply* PeerPipe(const std::string& name, ActivePeer& peer, bool* notMade = nullptr);
  // The local identity of the pipe to peer `name`: a pipe of its own for
  // each peer name, also where two names share an address. It only keys
  // the provider's pipe; nothing of it goes out.
  std::string PeerIdentity(const std::string& name) const;
  // Whether `addressText` reaches one of the device's own endpoints or the
  // Vek's; `which` names it.
  bool IsOwnEndpoint(const std::string& addressText, std::string& which);
  // Hands every pipe PeerPipe took back to the provider.
  void ReleasePeerPipes();
  // Brings the clock up to `nowNs` (a reading of the time source), publishes
  // it on the timer channel and gives it (milliseconds since the start).
  int64_t UpdatePlaybackTime(int64_t nowNs);

  std::atomic<bool> startPending_{false};
  std::atomic<bool> stopPending_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> stopping_{false};
  // A device of the session: its request address as given, and whether a
  // pipe to it is held (the pipe provider's, asked for again at each use,
  // so a provider cleaned up by a re-initialisation is never a dangling
  // pointer here).
  struct ActivePeer {
    std::string address;
    bool pipeHeld = false;
    // A request went out on the pipe and its answer has not been read.
    bool awaitingAnswer = false;
    // No pipe this playback (refused, or it could not be opened): nothing
    // was sent to it.
    bool unreachable = false;
  };
  std::unordered_map<std::string, ActivePeer> activeDevices_;
  // Owned by the device's producer channel map; null while it does not exist.
  ChannelProducer* playbackTimerChannel_ = nullptr;
  std::atomic<int64_t> elapsedMs_{0};
  int64_t playbackStartTime_ = 0;
  int64_t peerTimeoutMs_ = kPeerTimeoutMs;
  // The start round: open from the sends until every answer came, the
  // deadline (time source nanoseconds) passed or a stop ended it; failed
  // once a peer's start failed.
  bool startRoundOpen_ = false;
  bool startRoundFailed_ = false;
  int64_t startRoundDeadlineNs_ = 0;
  // A stop waits for the open round's end; the playback stands still.
  bool stopHeld_ = false;
  // The peers whose start answers the open round still awaits, with their
  // pipes as the round's sends took them (the pipes are not released while
  // the round is open).
  std::vector<AwaitedPeer> roundPeers_;
  // Devices whose files a failed start set aside, for this playback.
  std::unordered_set<std::string> setAside_;
  // The application (not owned; null in tests): its quit cuts the waits
  // for answers.
  SparseDeviceOwner* application_ = nullptr;
  PlayerOwner playerOwner_{this};
  ArchiveOwner archiveOwner_{this};
  DataEventPlayer dataEventPlayer_{&playerOwner_};
  RecordingArchive recordingArchive_{&archiveOwner_};
};

}  // namespace qv
