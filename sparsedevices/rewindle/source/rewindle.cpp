#include "rewindle.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>

#include "amessagecontext.h"
#include "amessagepipe.h"
#include "amessagepipeprovider.h"
#include "asparsedevicecommandhandler.h"
#include "channeldata.h"
#include "channelproducer.h"
#include "channels.pb.h"
#include "logger.h"
#include "messageaddress.h"
#include "messageutils.h"
#include "osutils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedeviceowner.h"
#include "sparsedevicerequests.pb.h"
#include "stringutils.h"
#include "timeouts.h"
#include "vek.pb.h"

namespace qv {

const char* const Rewindle::kTimerSuffix = "_PlaybackTimer";
const char* const Rewindle::kTimerType = "Timestamp";
const char* const Rewindle::kRecordingPathSetting = "RecordingPath";

const char* const Rewindle::kPeerIdentitySuffix = "/peer";

namespace {
constexpr uint32_t kPlaybackDeviceType = 12;  // "Playback"
// How long a wait for the peers' answers waits on one pipe at a time.
constexpr int64_t kAnswerSliceMs = 10;

// Whether `a` and `b` (both concrete) reach the same listener: the same
// in-process name, or the same port on one host, every loopback name
// ("localhost", 127.x, ::1) counting as the one host it is.
bool SameEndpoint(const MessageAddress& a, const MessageAddress& b) {
  if (a.type != b.type || a.IsNone()) return false;
  if (a.type != MessageAddressType::SOCKET) return a.address == b.address;
  const int port = a.GetPort();
  if (port <= 0 || port != b.GetPort()) return false;
  if (a.IsLocalEndpoint() && b.IsLocalEndpoint()) return true;
  return a.address == b.address;
}

// What a peer answered to a request of type Request.
enum class PeerAnswer { kNotYet, kAccepted, kRefused, kFailed };

// Reads the answer to a Request from `pipe`, waiting at most `timeoutMs`
// (0: only what has come): the request's reply, its own error (its text in
// `refusal`), or a qv.vek.Error or anything else, which fails (logged).
template <typename Request>
PeerAnswer ReadPeerAnswer(AMessagePipeRequestReply* pipe, int64_t timeoutMs, std::string& refusal) {
  typename Request::Reply reply;
  typename Request::Error error;
  vek::Error protocolError;
  // The status, not the time-out flag, tells "nothing yet" from a read that
  // failed: the flag is also set by a failed look without waiting.
  AMessageReader::ReceiveStatus status = AMessageReader::ReceiveStatus::kFailed;
  if (!MessageUtils::ReceiveOneOfWithStatus(pipe, &reply, &error, &protocolError, timeoutMs, &status)) {
    return status == AMessageReader::ReceiveStatus::kTimedOut ? PeerAnswer::kNotYet : PeerAnswer::kFailed;
  }
  if (error.IsInitialized()) {
    refusal = error.message();
    return PeerAnswer::kRefused;
  }
  if (protocolError.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "got protocol error from %s: %s", Request().GetTypeName().c_str(),
           PrintableText(protocolError.message()).c_str());
    return PeerAnswer::kFailed;
  }
  return PeerAnswer::kAccepted;
}

// Logs a failed request of `what` ("start" or "stop") to `name`: refused
// with `refusal`, or not sent or answered.
void LogFailedRequest(const char* what, const std::string& name, PeerAnswer answer, const std::string& refusal) {
  if (answer == PeerAnswer::kRefused) {
    QV_LOG(LOG_LEVEL_WARNING, "Failed to issue %s playback to %s, %s", what,
           PrintableText(name, kLoggedNameBytes).c_str(), PrintableText(refusal).c_str());
  } else {
    QV_LOG(LOG_LEVEL_WARNING, "Failed to issue %s playback to %s, failed to send message", what,
           PrintableText(name, kLoggedNameBytes).c_str());
  }
}
using AwaitedPeer = Rewindle::AwaitedPeer;

// How many pipes one readiness look takes at most (the ZeroMQ context's
// limit for one look).
constexpr size_t kReadinessBatch = 64;

// Waits for the answers to a Request on the pipes of `awaiting`, in turn,
// a slice at a time, `budgetMs` in all (counted in the slices waited; an
// answer ends its slice early), cut to `quitBudgetMs` once `quitting`
// holds. Each failed answer is logged (`what` as for LogFailedRequest); the
// names of those peers are returned.
template <typename Request>
std::vector<std::string> AwaitPeerAnswers(std::vector<AwaitedPeer> awaiting, const char* what, int64_t budgetMs,
                                          int64_t quitBudgetMs, const std::function<bool()>& quitting) {
  std::vector<std::string> failed;
  for (size_t next = 0; !awaiting.empty();) {
    if (quitting()) budgetMs = std::min(budgetMs, quitBudgetMs);
    next %= awaiting.size();
    const int64_t waitMs = std::max<int64_t>(0, std::min(budgetMs, kAnswerSliceMs));
    std::string refusal;
    const PeerAnswer answer = ReadPeerAnswer<Request>(awaiting[next].pipe, waitMs, refusal);
    budgetMs -= waitMs;
    if (answer == PeerAnswer::kNotYet && budgetMs > 0) {
      ++next;
      continue;
    }
    if (answer != PeerAnswer::kAccepted) {
      LogFailedRequest(what, awaiting[next].name, answer, refusal);
      failed.push_back(awaiting[next].name);
    }
    awaiting.erase(awaiting.begin() + static_cast<std::ptrdiff_t>(next));
  }
  return failed;
}
}  // namespace

Rewindle::Rewindle(ASparseDeviceCommandHandler* handler, std::shared_ptr<TimeSource> timeSource)
    : SparseDevice(kPlaybackDeviceType, timeSource ? std::move(timeSource) : RealTimeSource(),
                   std::unique_ptr<ASparseDeviceCommandHandler>(handler)) {
  playbackStartTime_ = GetTimeSource()->NowNs();
}

Rewindle::~Rewindle() {
  if (playing_.load()) {
    StopPlayback();
    if (stopPending_.load()) IssueStopPlayback();
    dataEventPlayer_.StopPlayback();
  }
  if (IsArchiveLoaded()) recordingArchive_.CloseArchive();
}

std::string Rewindle::DeviceName() const { return GetDeviceName(); }

bool Rewindle::Init(const ManifestProcessor::ManifestData& manifestData, SparseDeviceOwner* application) {
  if (!SparseDevice::Init(manifestData, application)) return false;
  playbackTimerChannel_ = SparseDevice::MakeProducerChannel(DeviceName() + kTimerSuffix, kTimerType);
  if (playbackTimerChannel_ == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to register playback timer channel");
    return false;
  }
  SetArchivePath(GetArchivePath());
  application_ = application;
  // A quit request abandons an unpack that is under way.
  recordingArchive_.SetAbandonCheck([application] { return application != nullptr && application->IsQuitRequested(); });
  return true;
}

void Rewindle::ClearChannels() {
  // The channels are about to be deleted: nothing may publish through them.
  playbackTimerChannel_ = nullptr;
  dataEventPlayer_.ResetChannels();
  SparseDevice::ClearChannels();
}

bool Rewindle::OnUpdate() {
  bool result = true;
  if (startPending_.exchange(false)) IssueStartPlayback();
  if (startRoundOpen_) result = CollectStartAnswers();
  if (playing_.load() && !stopHeld_) {
    const int64_t nowMs = UpdatePlaybackTime(GetTimeSource()->NowNs());  // the one clock reading of this update
    if (dataEventPlayer_.IsPlaying() && !dataEventPlayer_.OnUpdate(nowMs)) return false;
    const uint64_t duration = GetRecordingDuration();
    const int64_t durationMs = duration > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                   ? std::numeric_limits<int64_t>::max()
                                   : static_cast<int64_t>(duration);
    if (nowMs >= durationMs && !dataEventPlayer_.IsPlaying() &&
        !recordingArchive_.HasPendingRecordings(setAside_) && !stopping_.load()) {
      StopPlayback();
    }
  }
  if (!stopPending_.load()) return result;
  // A stop while start answers are still out: later updates read them, up
  // to the round's deadline, with the device thread free meanwhile and the
  // playback standing still; so each peer still gets its start before its
  // stop. Once the application quits they are given up on at once.
  if (startRoundOpen_ && !Quitting()) {
    stopHeld_ = true;
    return result;
  }
  stopHeld_ = false;
  return CarryOutStop() && result;
}

bool Rewindle::Quitting() const { return application_ != nullptr && application_->IsQuitRequested(); }

bool Rewindle::CarryOutStop() {
  QV_LOG(LOG_LEVEL_INFO, "Stopping Playback");
  IssueStopPlayback();
  bool result = true;
  if (!dataEventPlayer_.StopPlayback()) {
    // The session ends all the same: a device stuck in "stopping" would
    // refuse every later start.
    QV_LOG(LOG_LEVEL_ERROR, "Failed to stop the data event player, ending the playback anyway");
    result = false;
  }
  QV_LOG(LOG_LEVEL_INFO, "Playback stopped");
  playing_.store(false);
  stopping_.store(false);
  sd::PlaybackSessionStoppedEvent stopped;
  stopped.set_recording_path(GetArchivePath());
  QueueSparseDeviceEvent(stopped);
  return result;
}

bool Rewindle::StartPlayback() {
  if (playing_.load()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to start playback, Rewindle is already playing back a recording archive");
    return false;
  }
  QV_LOG(LOG_LEVEL_INFO, "Starting Playback");
  if (!IsArchiveLoaded() && !LoadArchive()) return false;
  // The first value is computed from the very reading the start was taken
  // from, so a session's clock always begins at 0: a second reading can come
  // milliseconds later on a busy machine.
  playbackStartTime_ = GetTimeSource()->NowNs();
  elapsedMs_.store(0);
  UpdatePlaybackTime(playbackStartTime_);

  // What a failed start set aside was for the last playback only.
  setAside_.clear();
  std::vector<std::string> names;
  names.reserve(activeDevices_.size());
  for (const auto& entry : activeDevices_) names.push_back(entry.first);
  recordingArchive_.FilterDevices(names);

  // The player reads the file opened beneath the archive's folder, so a
  // file swapped for a link after the load is refused here.
  std::string error;
  const int dataEventFile = recordingArchive_.OpenDataEventFile(error);
  if (dataEventFile < 0) {
    // The archive's reason may begin with the path the line names already.
    const std::string path = recordingArchive_.GetDataEventPath();
    if (!path.empty() && error.compare(0, path.size() + 1, path + " ") == 0) error.erase(0, path.size() + 1);
    QV_LOG(LOG_LEVEL_ERROR, "Failed to open data event playback file %s: %s", PrintableText(path).c_str(),
           PrintableText(error).c_str());
    return false;
  }
  if (!dataEventPlayer_.StartPlayback(dataEventFile, recordingArchive_.GetDataEventPath(),
                                     recordingArchive_.GetRecordingVersion())) {
    return false;
  }
  startPending_.store(true);
  playing_.store(true);
  return true;
}

bool Rewindle::StopPlayback() {
  if (stopping_.load()) {
    QV_LOG(LOG_LEVEL_WARNING, "Attempting to stop an already stopping playback");
    return false;
  }
  if (playing_.load()) {
    sd::PlaybackSessionStoppingEvent event;
    event.set_recording_path(GetArchivePath());
    QueueSparseDeviceEvent(event);
    stopping_.store(true);
    stopPending_.store(true);
    return true;
  }
  QV_LOG(LOG_LEVEL_WARNING, "Attempting to stop playback with no active playback running");
  return true;
}

void Rewindle::SetActiveDeviceAddresses(const std::unordered_map<std::string, std::string>& addresses) {
  ReleasePeerPipes();
  activeDevices_.clear();
  const std::string self = DeviceName();
  for (const auto& entry : addresses) {
    // Only local endpoints are kept; their pipes are taken when a session
    // sends to them. Another address is refused (and logged) by the
    // framework without a pipe being made.
    if (!MessageAddress::FromString(entry.second).IsLocalEndpoint() &&
        GetDeviceRequestReplyPipeFromAddress(entry.first, entry.second, self) == nullptr) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to get req rep pipe for %s",
             PrintableText(entry.first, kLoggedNameBytes).c_str());
      continue;
    }
    activeDevices_[entry.first] = ActivePeer{entry.second};
  }
}

std::string Rewindle::PeerIdentity(const std::string& name) const {
  return DeviceName() + kPeerIdentitySuffix + "/" + name;
}

AMessagePipeRequestReply* Rewindle::PeerPipe(const std::string& name, ActivePeer& peer, bool* notMade) {
  if (notMade != nullptr) *notMade = false;
  std::string own;
  if (IsOwnEndpoint(peer.address, own)) {
    QV_LOG(LOG_LEVEL_WARNING, "Refusing %s as a peer: %s is %s", PrintableText(name, kLoggedNameBytes).c_str(),
           PrintableText(peer.address).c_str(), own.c_str());
    return nullptr;
  }
  AMessagePipeRequestReply* pipe = GetDeviceRequestReplyPipeFromAddress(name, peer.address, PeerIdentity(name));
  if (pipe == nullptr) {
    QV_LOG(LOG_LEVEL_WARNING, "Failed to get req rep pipe for %s", PrintableText(name, kLoggedNameBytes).c_str());
    if (notMade != nullptr) *notMade = true;
  } else {
    peer.pipeHeld = true;
  }
  return pipe;
}

bool Rewindle::IsOwnEndpoint(const std::string& addressText, std::string& which) {
  AMessageContext* context = GetVekConnection().GetContext();
  AMessagePipeProvider* provider = context != nullptr ? context->GetPipeProvider() : nullptr;
  if (provider == nullptr) return false;
  MessageAddress peer = MessageAddress::FromString(addressText);
  // A logical address names whatever the provider resolves it to: this
  // device's own request server, say.
  if (peer.IsLogical()) peer = provider->Resolve(peer, false);
  VekConnection& vek = GetVekConnection();
  const std::pair<const AMessagePipe*, const char*> own[] = {
      {vek.GetServerClient(), "the Vek's request address"},
      {vek.GetServerEventListener(), "the Vek's event address"},
      {vek.GetDataEventListener(), "the Vek's data event address"},
      {GetRequestServer(), "this device's own request address"},
      {vek.GetDataEventSender(), "this device's own data event address"},
  };
  for (const auto& entry : own) {
    if (entry.first != nullptr && SameEndpoint(peer, entry.first->GetAddress())) {
      which = entry.second;
      return true;
    }
  }
  return false;
}

void Rewindle::ReleasePeerPipes() {
  AMessageContext* context = GetVekConnection().GetContext();
  AMessagePipeProvider* provider = context != nullptr ? context->GetPipeProvider() : nullptr;
  roundPeers_.clear();
  for (auto& entry : activeDevices_) {
    if (!entry.second.pipeHeld) continue;
    entry.second.pipeHeld = false;
    if (provider != nullptr) {
      provider->DisposeRequestReplyClient(MessageAddress::FromString(entry.second.address),
                                          PeerIdentity(entry.first));
    }
  }
}

std::vector<std::string> Rewindle::GetActiveDeviceNames() const {
  std::vector<std::string> names;
  for (const auto& entry : activeDevices_) names.push_back(entry.first);
  return names;
}

void Rewindle::IssueStartPlayback() {
  startRoundFailed_ = false;
  roundPeers_.clear();
  const std::string self = DeviceName();
  bool leftOut = false;
  for (auto it = activeDevices_.begin(); it != activeDevices_.end();) {
    const std::string name = it->first;
    ActivePeer& peer = it->second;
    peer.awaitingAnswer = false;
    peer.unreachable = false;
    if (name == self) {
      ++it;
      continue;
    }
    const std::vector<std::string> files = recordingArchive_.GetRecordings(name);
    if (files.empty()) {
      // Nothing to play or stop.
      it = activeDevices_.erase(it);
      continue;
    }
    bool notMade = false;
    AMessagePipeRequestReply* pipe = PeerPipe(name, peer, &notMade);
    if (pipe == nullptr && notMade) {
      // A local address that no pipe can be made to: the device is left
      // out of the session, as if it had not been named, and its files go
      // with it until the archive is loaded again.
      it = activeDevices_.erase(it);
      leftOut = true;
      continue;
    }
    ++it;
    if (pipe == nullptr) {
      // Refused as a peer: nothing goes to it this playback, and its files
      // are set aside; the next playback tries again.
      peer.unreachable = true;
      SetAsideFiles(name, peer);
      continue;
    }
    sd::StartPlayback request;
    request.set_playback_device_name(self);
    for (const std::string& file : files) request.add_files(file);
    if (MessageUtils::Send(pipe, request, peerTimeoutMs_)) {
      peer.awaitingAnswer = true;
      roundPeers_.push_back({name, pipe});
    } else {
      LogFailedRequest("start", name, PeerAnswer::kFailed, std::string());
      SetAsideFiles(name, peer);
    }
  }
  if (leftOut) recordingArchive_.FilterDevices(GetActiveDeviceNames());
  // The clock runs from the start's acceptance: the sends do not wait, so
  // the peers were told within this update.
  startRoundDeadlineNs_ = DeadlineAfterMs(GetTimeSource()->NowNs(), peerTimeoutMs_);
  startRoundOpen_ = true;
}

bool Rewindle::CollectStartAnswers() {
  const bool late = GetTimeSource()->NowNs() >= startRoundDeadlineNs_;
  // One look at all the awaited pipes tells which can hold an answer, so a
  // silent peer costs no receive in the updates of the round; at the
  // deadline every pipe is read once more.
  AMessageContext* context = GetVekConnection().GetContext();
  std::vector<AMessageReader*> readers;
  readers.reserve(roundPeers_.size());
  for (const AwaitedPeer& awaited : roundPeers_) readers.push_back(awaited.pipe);
  std::unique_ptr<bool[]> ready(new bool[readers.size()]);
  for (size_t first = 0; first < readers.size(); first += kReadinessBatch) {
    const size_t count = std::min(kReadinessBatch, readers.size() - first);
    if (context != nullptr && !late) {
      context->FindReadyReaders(readers.data() + first, count, ready.get() + first);
    } else {
      std::fill(ready.get() + first, ready.get() + first + count, true);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < roundPeers_.size(); ++i) {
    const AwaitedPeer awaited = roundPeers_[i];
    std::string refusal;
    const PeerAnswer answer =
        ready[i] ? ReadPeerAnswer<sd::StartPlayback>(awaited.pipe, 0, refusal) : PeerAnswer::kNotYet;
    if (answer == PeerAnswer::kNotYet && !late) {
      roundPeers_[kept++] = awaited;
      continue;
    }
    ActivePeer& peer = activeDevices_[awaited.name];
    peer.awaitingAnswer = false;
    if (answer == PeerAnswer::kAccepted) continue;
    LogFailedRequest("start", awaited.name, answer, refusal);
    SetAsideFiles(awaited.name, peer);
  }
  roundPeers_.resize(kept);
  if (!roundPeers_.empty()) return true;
  startRoundOpen_ = false;
  if (startRoundFailed_) return false;
  QueueStartedEvent();
  return true;
}

void Rewindle::QueueStartedEvent() {
  sd::PlaybackSessionStartedEvent started;
  started.set_recording_path(GetArchivePath());
  QueueSparseDeviceEvent(started);
}

void Rewindle::SetAsideFiles(const std::string& name, ActivePeer& peer) {
  peer.awaitingAnswer = false;
  startRoundFailed_ = true;
  const std::vector<std::string> files = recordingArchive_.GetRecordings(name);
  if (files.empty() || !setAside_.insert(name).second) return;
  QV_LOG(LOG_LEVEL_WARNING, "Playing on without %s: its start failed, its files are struck off (%zu)",
         PrintableText(name, kLoggedNameBytes).c_str(), files.size());
}

void Rewindle::EndStartRound() {
  startRoundOpen_ = false;
  roundPeers_.clear();
  // What has come is read; what is still out is waited for up to the
  // round's deadline (the destructor), not at all once the application
  // quits. A request pipe takes its next request only once the last one
  // was answered (else it reopens, and a start that has not left yet never
  // does), so this keeps the peers' requests in order where it can.
  const std::function<bool()> quitting = [this] { return Quitting(); };
  const int64_t budgetMs = MsUntil(startRoundDeadlineNs_, GetTimeSource()->NowNs());
  std::vector<AwaitedPeer> starts;
  for (auto& entry : activeDevices_) {
    if (!entry.second.awaitingAnswer) continue;
    entry.second.awaitingAnswer = false;
    if (AMessagePipeRequestReply* pipe = PeerPipe(entry.first, entry.second)) starts.push_back({entry.first, pipe});
  }
  for (const std::string& name : AwaitPeerAnswers<sd::StartPlayback>(starts, "start", budgetMs, 0, quitting)) {
    SetAsideFiles(name, activeDevices_[name]);
  }
  if (!startRoundFailed_) QueueStartedEvent();
}

bool Rewindle::IssueStopPlayback() {
  if (startRoundOpen_) EndStartRound();
  const std::string self = DeviceName();
  const std::function<bool()> quitting = [this] { return Quitting(); };
  sd::StopPlayback request;
  request.set_playback_device_name(self);
  std::vector<AwaitedPeer> stops;
  for (auto& entry : activeDevices_) {
    // A peer that got nothing this playback is told nothing.
    if (entry.first == self || entry.second.unreachable) continue;
    AMessagePipeRequestReply* pipe = PeerPipe(entry.first, entry.second);
    if (pipe == nullptr) continue;
    if (MessageUtils::Send(pipe, request, peerTimeoutMs_)) {
      stops.push_back({entry.first, pipe});
    } else {
      LogFailedRequest("stop", entry.first, PeerAnswer::kFailed, std::string());
    }
  }
  AwaitPeerAnswers<sd::StopPlayback>(stops, "stop", peerTimeoutMs_, kQuitPeerWaitMs, quitting);
  ReleasePeerPipes();
  stopPending_.store(false);
  return true;
}

int64_t Rewindle::UpdatePlaybackTime(int64_t nowNs) {
  const int64_t elapsed = (nowNs - playbackStartTime_) / 1000000;
  elapsedMs_.store(elapsed);
  if (playbackTimerChannel_ == nullptr) return elapsed;
  auto data = std::make_shared<ProtoMessageDataTemplate<ch::TimestampChannelDataEvent>>();
  data->message.mutable_timestamp()->set_milliseconds(static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed));
  playbackTimerChannel_->SetData(std::move(data));
  return elapsed;
}

bool Rewindle::MapPlaybackChannels(const std::vector<std::string>& channelNames) {
  if (!AddChannelProducerFromSelf(DeviceName() + kTimerSuffix)) return false;
  return AddChannelProducersFromSelf(channelNames);
}

std::string Rewindle::GetArchivePath() {
  const cfg::Variant* value = GetConfigurationState().GetMutableValue(kRecordingPathSetting);
  const std::string path = (value != nullptr && value->has_string()) ? value->string() : std::string();
  return GetAbsolutePath(path);
}

void Rewindle::SetArchivePath(const std::string& path) {
  std::string stored = path;
  if (GetFileName(stored).find('.') == std::string::npos) stored += kRecordingArchiveExtension;
  GetConfigurationState().SetValue(kRecordingPathSetting, stored);
}

bool Rewindle::LoadArchive() { return recordingArchive_.LoadArchive(GetArchivePath()); }

void Rewindle::SwitchArchivePath(const std::string& path) {
  if (path.empty() || path == GetArchivePath()) return;
  if (IsArchiveLoaded()) recordingArchive_.CloseArchive();
  SetArchivePath(path);
}

Rewindle::Outcome Rewindle::LoadArchive(const std::string& path, bool& wasLoaded) {
  if (IsPlaying()) return Outcome::kRefusedWhilePlaying;
  SwitchArchivePath(path);
  wasLoaded = IsArchiveLoaded();
  if (wasLoaded) return Outcome::kDone;
  return LoadArchive() ? Outcome::kDone : Outcome::kFailed;
}

Rewindle::Outcome Rewindle::StartPlayback(const std::string& path,
                                          const std::unordered_map<std::string, std::string>& addresses,
                                          bool& wasLoaded) {
  if (IsPlaying()) return Outcome::kRefusedWhilePlaying;
  SwitchArchivePath(path);
  wasLoaded = IsArchiveLoaded();
  SetActiveDeviceAddresses(addresses);
  return StartPlayback() ? Outcome::kDone : Outcome::kFailed;
}

Rewindle::Outcome Rewindle::UnloadArchive(UnloadRule rule, bool& wasLoaded) {
  if (rule == UnloadRule::RefuseWhilePlaying && IsPlaying()) return Outcome::kRefusedWhilePlaying;
  wasLoaded = IsArchiveLoaded();
  return recordingArchive_.CloseArchive() ? Outcome::kDone : Outcome::kFailed;
}

void Rewindle::FinishFiles(const std::string& device, const std::vector<std::string>& files) {
  for (const std::string& file : files) recordingArchive_.RemoveRecording(device, file);
}

Rewindle::Status Rewindle::GetStatus() {
  Status status;
  status.loaded = IsArchiveLoaded();
  status.playing = IsPlaying();
  status.archivePath = GetArchivePath();
  status.durationMs = GetRecordingDuration();
  status.timerMs = GetPlaybackTimer();
  status.loadedVersion = recordingArchive_.GetRecordingVersion();
  status.supportedVersion = recordingArchive_.GetSupportedVersion();
  return status;
}

bool Rewindle::IsArchiveLoaded() const { return recordingArchive_.IsLoaded(); }

uint64_t Rewindle::GetRecordingDuration() const { return recordingArchive_.GetRecordingDuration(); }

ChannelProducer* Rewindle::PlayerOwner::MakeProducerChannel(const std::string& name, const std::string& type) {
  return device_->SparseDevice::MakeProducerChannel(name, type);
}

bool Rewindle::PlayerOwner::MapPlaybackChannels(const std::vector<std::string>& names) {
  return device_->MapPlaybackChannels(names);
}

bool Rewindle::ArchiveOwner::QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) {
  return device_->SparseDevice::QueueSparseDeviceEvent(event);
}

}  // namespace qv
