/*
 * Plays a peer device over ZeroMQ: it answers start and stop requests as scripted and sends
 * FinishPlayback to the playback device. Run, on the poll thread, takes requests through Handle
 * and Answer, sends delayed answers that are due, collects finish replies and then sends a finish
 * that is due. Public methods do not touch those sockets while it runs; they leave scripts,
 * addresses and flags under mutex_ for the next turn. Registration and address lookup use a
 * short-lived REQ socket on the calling thread. mutex_ is released before such a blocking request.
 */
#include "peerdevicestandin.h"

#include <chrono>

#include "logger.h"
#include "playback.pb.h"
#include "sparsedevicerequests.pb.h"
#include "vek.pb.h"
#include "vekrequests.pb.h"

namespace qv {
namespace standins {
namespace {

// A blocking request on a fresh REQ socket; the reply's frames or nullopt.
std::optional<Frames> Request(zmq::context_t& context, int port, const Frames& frames, int timeoutMs) {
  // A new socket per request lets any thread call this, as a context may be shared between threads
  // but a socket may not. It also discards the state of a REQ socket whose reply timed out, which
  // would refuse another send.
  zmq::socket_t req = MakeSocket(context, zmq::socket_type::req);
  req.connect(LocalEndpoint(port));
  if (!SendFrames(req, frames, false)) return std::nullopt;
  Frames reply;
  // REQ strips the delimiter, so three frames remain: a leading frame, the type at index 1 and the
  // payload at index 2.
  if (!RecvFrames(req, reply, timeoutMs) || reply.size() != 3) return std::nullopt;
  return reply;
}

}  // namespace

PeerDeviceStandIn::PeerDeviceStandIn(std::string name, std::shared_ptr<TimeSource> time)
    : name_(std::move(name)), time_(time ? std::move(time) : RealTimeSource()) {}

PeerDeviceStandIn::~PeerDeviceStandIn() { Stop(); }

bool PeerDeviceStandIn::Start(int port) {
  router_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::router));
  port_ = BindLocal(*router_, port);
  // Port 0 means the bind failed. The socket is dropped and no thread is started, so a later Stop
  // does nothing.
  if (port_ == 0) {
    router_.reset();
    return false;
  }
  // Cleared before the thread starts; after an earlier Stop the flag is still true and Run would
  // return at once.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PeerDeviceStandIn::Stop() {
  // Covers a repeated Stop, one without a successful Start, and the destructor after an explicit
  // Stop.
  if (!thread_.joinable()) return;
  stop_ = true;
  // The sockets may be released once the poll thread has ended, not before. The join usually takes
  // a few milliseconds, but an address lookup in progress can hold it for up to 5 seconds.
  thread_.join();
  router_.reset();
  finisher_.reset();
}

void PeerDeviceStandIn::ScriptStart(PeerAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to requests answered from now on. An answer already waiting for its delay keeps the
  // content it was made with.
  startAnswer_ = std::move(answer);
}

void PeerDeviceStandIn::ScriptStop(PeerAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopAnswer_ = std::move(answer);
}

int32_t PeerDeviceStandIn::RegisterWith(const std::string& vekAddress, int timeoutMs) {
  const int port = LocalPortOf(vekAddress);
  if (port == 0) return 0;
  vek::RegisterSparseDevice request;
  auto* description = request.mutable_device_description();
  description->set_device_name(name_);
  description->set_device_label(name_ + " (peer stand-in)");
  description->set_device_type("PeerStandIn");
  description->set_device_application_id(0);
  description->set_qvsdk_application_id(0);
  request.set_request_reply_address(RequestAddress());
  const auto reply = Request(context_, port, {name_, request.GetTypeName(), request.SerializeAsString()}, timeoutMs);
  vek::RegisterSparseDevice::Reply registered;
  // An error reply carries another type name, so it gives 0 just like a timeout or an undecodable
  // payload.
  if (!reply || (*reply)[1] != registered.GetTypeName() || !registered.ParseFromString((*reply)[2])) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored after a successful registration, so address lookups go to a Vek that accepted this
  // device.
  vekAddress_ = vekAddress;
  return registered.device_id();
}

void PeerDeviceStandIn::SetPlaybackDeviceAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same field caches a looked-up address, so a set value takes precedence over the lookup. An
  // empty string makes the next send look it up again.
  playbackAddress_ = address;
}

void PeerDeviceStandIn::FinishAfter(int64_t delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read when a StartPlayback is answered; a finish already scheduled keeps its time.
  finishDelayMs_ = delayMs;
}

bool PeerDeviceStandIn::SendFinishPlayback(std::optional<std::vector<std::string>> files) {
  std::string playbackName;
  {
    // The lock is held for the copy alone: PlaybackAddress locks the same non-recursive mutex and
    // may block on the network.
    std::lock_guard<std::mutex> lock(mutex_);
    playbackName = playbackName_;
  }
  if (PlaybackAddress(playbackName).empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  finishFiles_ = std::move(files);
  // The poll thread picks this up on its next turn. Two commands given before that turn result in
  // one message, with the files of the second.
  finishNow_ = true;
  return true;
}

std::string PeerDeviceStandIn::WaitForFinishReply(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool answered = finished_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // finishNow_ covers a command not yet picked up. With one finish sent and answered, a second
    // command leaves the counts at 1 and 1 until the poll thread acts, and without this test the
    // old reply would be returned.
    return !finishNow_ && finishesSent_ > 0 && finishReplies_.size() >= finishesSent_;
  });
  return answered ? finishReplies_.back() : "";
}

int PeerDeviceStandIn::FinishRepliesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(finishReplies_.size());
}

std::vector<std::string> PeerDeviceStandIn::FinishReplies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finishReplies_;
}

std::string PeerDeviceStandIn::PlaybackAddress(const std::string& playbackName) {
  std::string vekAddress;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playbackAddress_.empty()) return playbackAddress_;
    vekAddress = vekAddress_;
  }
  const int port = LocalPortOf(vekAddress);
  // Gives "" when no usable Vek address is stored or no StartPlayback has named a playback device
  // yet.
  if (port == 0 || playbackName.empty()) return "";
  vek::GetDeviceRequestReplyAddress lookup;
  lookup.set_device_name(playbackName);
  lookup.set_flag(false);
  const auto reply = Request(context_, port, {name_, lookup.GetTypeName(), lookup.SerializeAsString()}, 5000);
  vek::GetDeviceRequestReplyAddress::Reply found;
  if (!reply || (*reply)[1] != found.GetTypeName() || !found.ParseFromString((*reply)[2])) return "";
  std::lock_guard<std::mutex> lock(mutex_);
  playbackAddress_ = found.address();
  return playbackAddress_;
}

void PeerDeviceStandIn::SendFinish(const std::vector<std::string>& files, const std::string& address) {
  const int port = LocalPortOf(address);
  if (port == 0) {
    QV_LOG(LOG_LEVEL_WARNING, "peer stand-in %s: cannot reach %s", name_.c_str(), address.c_str());
    return;
  }
  // The connection is kept while the address stays the same. After a Stop finisher_ is null, so a
  // new socket is made even for an unchanged address.
  if (!finisher_ || finisherAddress_ != address) {
    // Unlike REQ, a DEALER can send a second finish before the first is answered. Run collects the
    // replies later.
    finisher_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::dealer));
    finisher_->connect(LocalEndpoint(port));
    finisherAddress_ = address;
  }
  sd::FinishPlayback finish;
  finish.set_device_name(name_);
  for (const std::string& file : files) finish.add_files(file);
  // A DEALER writes the REQ delimiter itself, so the peer's own requests
  // are served while the playback device works on this one.
  SendFrames(*finisher_, {"", name_, finish.GetTypeName(), finish.SerializeAsString()}, false);
}

void PeerDeviceStandIn::Run() {
  while (!stop_) {
    zmq::pollitem_t items[2] = {{router_->handle(), 0, ZMQ_POLLIN, 0},
                                {finisher_ ? finisher_->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
    try {
      // Nothing wakes the poll for a finish command, a due answer or stop_, so the 5 ms timeout
      // bounds how long they go unnoticed. Without a finisher the count is 1 and the second item
      // is ignored.
      zmq::poll(items, finisher_ ? 2 : 1, std::chrono::milliseconds(5));
    } catch (const zmq::error_t&) {
    }
    Frames frames;
    while (RecvFrames(*router_, frames, 0)) Handle(std::move(frames));
    SendDueAnswers();
    if (finisher_) {
      while (RecvFrames(*finisher_, frames, 0)) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A DEALER keeps the delimiter that REQ would strip, so a good reply has four frames and
        // its type is at index 2. A malformed one is stored too, so the reply count still catches
        // up with finishesSent_.
        finishReplies_.push_back(frames.size() == 4 ? frames[2] : "malformed");
        finished_.notify_all();
      }
    }
    bool send = false;
    std::vector<std::string> files;
    std::string playbackName;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t now = time_->NowNs();
      // A finishDueNs_ of -1 means that none is scheduled.
      if (finishNow_ || (finishDueNs_ >= 0 && now >= finishDueNs_)) {
        send = true;
        // Files given with a command apply to that command; a timed finish sends the files of the
        // last StartPlayback.
        files = finishNow_ && finishFiles_ ? *finishFiles_ : files_;
        finishNow_ = false;
        // A command also uses up a pending timed finish. With a 600 ms delay and a command after
        // 200 ms, one message goes at 200 ms and none at 600 ms.
        finishDueNs_ = -1;
        ++finishesSent_;
        playbackName = playbackName_;
      }
    }
    // Runs without the lock because PlaybackAddress takes it. If the address has to be looked up,
    // the poll thread serves no requests until the reply or the timeout.
    if (send) SendFinish(files, PlaybackAddress(playbackName));
  }
}

void PeerDeviceStandIn::Handle(Frames frames) {
  // The five frames are the client id added by the ROUTER, the empty REQ delimiter, the sender's
  // name, the type and the payload.
  if (frames.size() != 5 || !frames[1].empty()) {
    log_.AddMalformed("request of " + std::to_string(frames.size()) + " frames");
    // An error can be returned when the delimiter is in its place; a REQ client then gets an
    // answer instead of waiting.
    if (frames.size() >= 2 && frames[1].empty()) {
      SendFrames(*router_, {frames[0], "", "", "qv.vek.Error",
                            VekErrorReply("peer stand-in: malformed request").payload});
    }
    return;
  }
  RequestRecord record;
  record.client = frames[0];
  record.identity = frames[2];
  record.type = frames[3];
  record.payload = frames[4];
  record.arrivalNs = time_->NowNs();
  int64_t delayMs = 0;
  const std::optional<Reply> reply = Answer(record, delayMs);
  record.replyType = reply ? reply->type : "";
  // Logged before the reply goes out, so a client that has its answer finds the request on record.
  // Delayed and silent requests are logged on arrival as well, the silent ones with an empty reply
  // type.
  log_.AddRequest(record);
  if (!reply) return;
  if (delayMs > 0) {
    // Milliseconds become nanoseconds: a delay of 600 is due 600,000,000 ns after arrival.
    delayed_.push_back({record.arrivalNs + delayMs * 1000000LL, frames[0], *reply});
    return;
  }
  SendFrames(*router_, {frames[0], "", "", reply->type, reply->payload});
}

void PeerDeviceStandIn::SendDueAnswers() {
  if (delayed_.empty()) return;
  const int64_t now = time_->NowNs();
  // The list is in arrival order, not due order, so it is scanned to the end: after a 500 ms
  // answer, one scripted with 100 ms can be due first.
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->dueNs > now) {
      ++it;
      continue;
    }
    SendFrames(*router_, {it->client, "", "", it->reply.type, it->reply.payload});
    it = delayed_.erase(it);
  }
}

std::optional<Reply> PeerDeviceStandIn::Answer(RequestRecord& record, int64_t& delayMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool start = record.type == sd::StartPlayback::default_instance().GetTypeName();
  const bool stop = record.type == sd::StopPlayback::default_instance().GetTypeName();
  if (record.type == sd::NotifyServerStopping::default_instance().GetTypeName()) {
    return Encode(sd::NotifyServerStopping::Reply());
  }
  if (!start && !stop) return VekErrorReply("peer stand-in: unsupported request " + record.type);
  // The reference into the script stays valid because mutex_ is held until the return.
  const PeerAnswer& answer = start ? startAnswer_ : stopAnswer_;
  // Set before decoding, so an undecodable request gets its error after the scripted delay too.
  // Unsupported types and NotifyServerStopping are answered without delay.
  delayMs = answer.delayMs;
  if (start) {
    sd::StartPlayback request;
    if (!request.ParseFromString(record.payload)) return VekErrorReply("peer stand-in: cannot decode " + record.type);
    // Files and name are kept whatever the scripted answer is, so a finish on command works after
    // a scripted error or silence.
    files_.assign(request.files().begin(), request.files().end());
    playbackName_ = request.playback_device_name();
    record.summary = "from " + playbackName_ + ", " + std::to_string(files_.size()) + " files";
    for (const std::string& file : files_) record.summary += " " + file;
    // A timed finish follows a scripted Reply, not an error or silence. Its delay runs from the
    // handling of the request, so with a 100 ms finish and a 600 ms answer the finish goes first.
    // Another StartPlayback before it is due moves the time.
    if (answer.kind == PeerAnswer::Reply && finishDelayMs_ >= 0) {
      finishDueNs_ = time_->NowNs() + finishDelayMs_ * 1000000LL;
    }
  } else {
    sd::StopPlayback request;
    if (!request.ParseFromString(record.payload)) return VekErrorReply("peer stand-in: cannot decode " + record.type);
    record.summary = "from " + request.playback_device_name();
  }
  switch (answer.kind) {
    case PeerAnswer::Silence:
      return std::nullopt;
    case PeerAnswer::VekError:
      return VekErrorReply(answer.text);
    case PeerAnswer::Error: {
      vek::Error error;  // field 1, a string: the shape of both nested Errors
      error.set_message(answer.text);
      return Reply{record.type + ".Error", error.SerializeAsString()};
    }
    case PeerAnswer::Reply:
      break;
  }
  if (start) return Encode(sd::StartPlayback::Reply());
  sd::StopPlayback::Reply reply;
  reply.set_was_playing(answer.wasPlaying);
  return Encode(reply);
}

}  // namespace standins
}  // namespace qv
