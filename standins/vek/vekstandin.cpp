/*
 * Plays the server side of the protocol over five local sockets, all worked by one poll thread.
 * Start() makes and binds the sockets, optionally registers the server and starts the thread;
 * Run() then reads requests, memory events and device data, runs posted commands and sends
 * whatever has come due. A request goes through HandleRequest(), Decide() and usually
 * AnswerNormally(), and its reply leaves at once or waits in pending_. Other threads do not touch
 * the sockets while the thread runs: they hand work over with Post() or change state under one of
 * the mutexes. Stop() joins the thread before it closes anything.
 */
#include "vekstandin.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "logger.h"
#include "sparsedevicerequests.pb.h"
#include "vekevents.pb.h"
#include "vekrequests.pb.h"

namespace qv {
namespace standins {
namespace {

constexpr int64_t kRegistryTimeoutMs = 5000;
constexpr int64_t kStoppingRepeatNs = 200 * 1000000LL;
// Upper limit on one poll. Neither Post() nor Stop() wakes the poll, so this also limits how long
// an idle loop takes to notice them.
constexpr int kPollCapMs = 5;
// Messages taken from one socket per loop, so no peer starves the others.
constexpr int kBatch = 256;

// Makes received bytes fit for a log line: at most 64 of them, with a dot for each one outside
// printable ASCII, so "A", zero, "b" becomes "A.b".
std::string Printable(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes.substr(0, 64)) text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  return text;
}

}  // namespace

VekStandIn::VekStandIn(VekStandInOptions options)
    : options_(std::move(options)),
      time_(options_.timeSource ? options_.timeSource : RealTimeSource()),
      context_(1),
      heartbeatIntervalMs_(options_.heartbeatIntervalMs),
      channelInfos_(options_.channelInfos),
      automaticStats_(options_.automaticStatsEnabled) {
  InstallAnswers();
}

VekStandIn::~VekStandIn() { Stop(); }

// Stop() calls this again after the sockets are closed, to remove the registry entry. It therefore
// has to be built from stored values and not from the sockets.
ServerDescriptor VekStandIn::Descriptor() const {
  ServerDescriptor server;
  server.name = options_.registryName;
  server.address = Address();
  server.pid = static_cast<uint32_t>(::getpid());
  server.heartbeatAddress = MessageAddress::FromString(HeartbeatAddress());
  server.memoryEventAddress = MessageAddress::FromString(MemoryEventAddress());
  server.protocol = 1;
  server.minimumProtocol = 1;
  return server;
}

std::vector<std::string> VekStandIn::ClientEnvironment() const { return {"QV_VEK_ADDRESS=" + RequestAddress()}; }

bool VekStandIn::Start() {
  // A second call while running changes nothing and reports success.
  if (running_) return true;
  try {
    router_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::router));
    events_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::pub));
    heartbeat_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::pub));
    broadcast_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::pub));
    // Every data event is forwarded: a subscriber that reads loses none,
    // and what all of them make the stand-in hold is bounded in bytes; one
    // that stops reading is dropped once they hold half the budget.
    broadcastBound_.Apply(context_, *broadcast_);
    // The subscribing side binds here, so the publishers of memory events connect to it.
    memory_ = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::sub));
    memory_->set(zmq::sockopt::subscribe, "");
    requestPort_ = BindLocal(*router_, options_.requestPort);
    eventPort_ = BindLocal(*events_, 0);
    heartbeatPort_ = BindLocal(*heartbeat_, 0);
    broadcastPort_ = BindLocal(*broadcast_, 0);
    memoryPort_ = BindLocal(*memory_, 0);
  } catch (const zmq::error_t& error) {
    QV_LOG(LOG_LEVEL_ERROR, "vek stand-in: cannot make its sockets: %s", error.what());
    CloseSockets();
    return false;
  }
  // BindLocal() reports failure as 0 and does not throw, so the catch above would not see it.
  if (requestPort_ == 0 || eventPort_ == 0 || heartbeatPort_ == 0 || broadcastPort_ == 0 || memoryPort_ == 0) {
    QV_LOG(LOG_LEVEL_ERROR, "vek stand-in: cannot bind its sockets on 127.0.0.1");
    CloseSockets();
    return false;
  }
  // Registered after binding, because the descriptor carries addresses whose ports are unknown
  // until then.
  if (options_.useRegistry) {
    ServerRegistry& registry = options_.registry ? *options_.registry : ServerRegistry::Get();
    if (!registry.RegisterServer(Descriptor(), kRegistryTimeoutMs)) {
      QV_LOG(LOG_LEVEL_ERROR, "vek stand-in: the server registry refused its entry");
      CloseSockets();
      return false;
    }
    registered_ = true;
  }
  // Set before the thread exists, so the first pass of the loop sends a heartbeat without waiting
  // for an interval. Once the thread has started, the sockets belong to it.
  beatNow_ = true;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The order matters: the thread must have ended before its sockets are closed, since a ZeroMQ
// socket must not be used from two threads at once. Don't call this from a handler, observer or
// posted command; those run on the poll thread, which cannot join itself.
void VekStandIn::Stop() {
  if (!running_) return;
  stop_ = true;
  thread_.join();
  CloseSockets();
  if (registered_) {
    ServerRegistry& registry = options_.registry ? *options_.registry : ServerRegistry::Get();
    registry.RemoveServer(Descriptor(), kRegistryTimeoutMs);
    registered_ = false;
  }
  running_ = false;
}

// Serves a failed Start() as well as Stop(), so some sockets may not have been made. Delayed
// replies still waiting are dropped. The port numbers are left as they are.
void VekStandIn::CloseSockets() {
  router_.reset();
  events_.reset();
  heartbeat_.reset();
  broadcast_.reset();
  memory_.reset();
  dataSubs_.clear();
  notifiers_.clear();
  pending_.clear();
}

void VekStandIn::Post(std::function<void()> command) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  commands_.push_back(std::move(command));
}

void VekStandIn::RunCommands() {
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard<std::mutex> lock(commandMutex_);
    // Swapped out so that the commands run without the lock. A command may thus call Post()
    // itself; what it adds runs in the next pass.
    commands.swap(commands_);
  }
  for (auto& command : commands) command();
}

void VekStandIn::Run() {
  std::vector<zmq::pollitem_t> items;
  std::vector<std::pair<int32_t, zmq::socket_t*>> subs;
  while (!stop_) {
    // Rebuilt in each pass because the device and notifier sockets come and go. Index 0 is the
    // router, 1 the memory events, then the data sockets, then the notifiers: with three data
    // sockets the first notifier is at 5.
    items.clear();
    subs.clear();
    items.push_back({router_->handle(), 0, ZMQ_POLLIN, 0});
    items.push_back({memory_->handle(), 0, ZMQ_POLLIN, 0});
    for (auto& entry : dataSubs_) {
      subs.emplace_back(entry.second.first, entry.second.second.get());
      items.push_back({entry.second.second->handle(), 0, ZMQ_POLLIN, 0});
    }
    for (auto& notifier : notifiers_) items.push_back({notifier->handle(), 0, ZMQ_POLLIN, 0});

    int64_t now = time_->NowNs();
    const int64_t interval = std::max<int64_t>(heartbeatIntervalMs_, 1) * 1000000LL;
    // The earliest thing to wake up for: the next heartbeat, or the cap while paused, brought
    // forward below by a delayed reply that is due sooner.
    int64_t next = heartbeatPaused_ ? now + kPollCapMs * 1000000LL : (beatNow_ ? now : lastHeartbeatNs_ + interval);
    for (const Pending& pending : pending_) next = std::min(next, pending.dueNs);
    // Whole milliseconds, rounded down: 3.7 ms ahead waits 3, 20 ms ahead waits 5 and an overdue
    // time waits 0. The cap also matters when time_ is not the real clock, since the poll cannot
    // see that clock move.
    const int64_t waitMs = std::clamp<int64_t>((next - now) / 1000000, 0, kPollCapMs);
    try {
      zmq::poll(items.data(), items.size(), std::chrono::milliseconds(waitMs));
    } catch (const zmq::error_t& error) {
      QV_LOG(LOG_LEVEL_WARNING, "vek stand-in: poll failed: %s", error.what());
    }
    if (items[0].revents & ZMQ_POLLIN) ReadRequests();
    if (items[1].revents & ZMQ_POLLIN) ReadMemoryEvents();
    for (size_t i = 0; i < subs.size(); ++i) {
      if (items[2 + i].revents & ZMQ_POLLIN) ReadDataEvents(*subs[i].second, subs[i].first);
    }
    // Replies to stopping notices are read and thrown away. The second condition keeps the index
    // within the sockets that were polled in this pass.
    for (size_t i = 0; i < notifiers_.size() && 2 + subs.size() + i < items.size(); ++i) {
      Frames ignored;
      if (items[2 + subs.size() + i].revents & ZMQ_POLLIN) RecvFrames(*notifiers_[i], ignored, 0);
    }
    RunCommands();

    // Read again, because the handlers and commands above may have taken time.
    now = time_->NowNs();
    SendDue(now);
    // With an interval of 100 ms and the last beat at 1000, a pass at 1103 records 1100, so the
    // next beat is due at 1200 and not 1203. A pass at 1250 is two intervals or more behind and
    // records 1250, which avoids a burst of catch-up beats.
    if (!heartbeatPaused_ && (beatNow_ || now - lastHeartbeatNs_ >= interval)) {
      vek::ServerHeartbeat beat;
      beat.set_address(RequestAddress());
      Publish(*heartbeat_, beat.GetTypeName(), beat.SerializeAsString());
      ++heartbeats_;
      // Keep the cadence when the loop was a little late, restart it after a
      // pause or a long stall.
      lastHeartbeatNs_ = !beatNow_ && now - lastHeartbeatNs_ < 2 * interval ? lastHeartbeatNs_ + interval : now;
      beatNow_ = false;
    }
    bool announce = false;
    {
      // Held just for the decision; the event is published after it is released. The announcement
      // repeats until the last device has gone from devices_.
      std::lock_guard<std::mutex> lock(stateMutex_);
      announce = stopping_ && !devices_.empty() && now >= nextStoppingNs_;
    }
    if (announce) {
      vek::ServerStoppingEvent stopping;
      stopping.set_address(RequestAddress());
      Publish(*events_, stopping.GetTypeName(), stopping.SerializeAsString());
      nextStoppingNs_ = now + kStoppingRepeatNs;
    }
  }
}

// Server events belong to no channel, so the header carries an empty channel name and id 0.
void VekStandIn::Publish(zmq::socket_t& socket, const std::string& type, const std::string& payload) {
  SendFrames(socket, {MakeEventHeader(type, "", 0), payload});
}

void VekStandIn::ReadRequests() {
  // Leaves after kBatch requests even if more are waiting; the next poll reports the socket as
  // readable again.
  for (int i = 0; i < kBatch; ++i) {
    Frames frames;
    if (!RecvFrames(*router_, frames, 0)) return;
    HandleRequest(std::move(frames));
  }
}

void VekStandIn::HandleRequest(Frames frames) {
  // [routing id][request id...][""][identity][type][payload]
  const auto delimiter = std::find(frames.begin() + 1, frames.end(), std::string());
  if (frames.size() < 2 || delimiter == frames.end()) {
    log_.AddMalformed("request without delimiter (" + std::to_string(frames.size()) + " frames)");
    QV_LOG(LOG_LEVEL_WARNING, "vek stand-in: dropped a request without delimiter");
    return;
  }
  // The envelope keeps the delimiter, so putting it in front of the reply leads back to the client
  // that asked. For [R][""][identity][type][payload] it is [R][""] and the body has three frames.
  Frames envelope(frames.begin(), delimiter + 1);
  Frames body(delimiter + 1, frames.end());
  RequestRecord record;
  record.client = frames[0];
  record.arrivalNs = time_->NowNs();
  Answered answered;
  // A wrong frame count is still answered, as a REQ client would otherwise be left waiting. It is
  // logged as malformed and not as a request.
  if (body.size() != 3) {
    const std::string what = "malformed request (" + std::to_string(body.size()) + " frames after the delimiter)";
    log_.AddMalformed(what);
    QV_LOG(LOG_LEVEL_WARNING, "vek stand-in: %s", what.c_str());
    vek::Error error;
    error.set_message("vek stand-in: " + what);
    answered.reply = Reply{error.GetTypeName(), error.SerializeAsString()};
  } else {
    record.identity = body[0];
    record.type = body[1];
    record.payload = std::move(body[2]);
    answered = Decide(record);
    // Filled in before the request is logged, so the record also tells of a reply that is delayed
    // or withheld.
    record.replyType = answered.reply ? answered.reply->type : "";
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(scriptMutex_);
      // Copied so that it runs without scriptMutex_ and may itself call Script() or SetHandler().
      observer = observer_;
    }
    if (observer) observer(record);
    // Logged before the reply is sent, so a client that has its answer can rely on the request
    // being in the log.
    log_.AddRequest(record);
  }
  if (!answered.reply) return;
  Frames out = std::move(envelope);
  out.push_back("");
  out.push_back(answered.reply->type);
  out.push_back(std::move(answered.reply->payload));
  if (answered.delayMs > 0) {
    pending_.push_back({time_->NowNs() + answered.delayMs * 1000000LL, std::move(out)});
  } else {
    SendFrames(*router_, out);
  }
}

void VekStandIn::SendDue(int64_t nowNs) {
  // Goes through the whole queue, as it is in order of arrival and not of due time: a later
  // request with a shorter delay may be sent first.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->dueNs <= nowNs) {
      SendFrames(*router_, it->frames);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Chooses the answer: a matching script first, then a custom handler, then the normal answer. It
// also counts the request, so it must run once for each.
VekStandIn::Answered VekStandIn::Decide(RequestRecord& record) {
  AnswerScript script;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(scriptMutex_);
    const size_t n = ++typeCounts_[record.type];
    const auto found = scripts_.find(record.type);
    // n starts at 1 for the first request after Script(). With skip 2 and times 1, requests 1 and
    // 2 are answered normally, 3 gets the script and 4 is normal again; a negative times never
    // runs out.
    if (found != scripts_.end() && n > found->second.skip &&
        (found->second.times < 0 || n <= found->second.skip + static_cast<size_t>(found->second.times))) {
      script = found->second;
    }
    const auto custom = handlers_.find(record.type);
    if (custom != handlers_.end()) handler = custom->second;
  }
  Answered answered;
  // The cases that return bypass the handler and the normal answer, so the request has no effect
  // on devices, channels or memory. Delay and Normal go on to them.
  switch (script.kind) {
    case AnswerKind::NoAnswer:
      return answered;
    case AnswerKind::VekError: {
      vek::Error error;
      error.set_message(script.text);
      answered.reply = Reply{error.GetTypeName(), error.SerializeAsString()};
      return answered;
    }
    case AnswerKind::NestedError: {
      if (record.type == vek::AddChannelMappings::default_instance().GetTypeName() ||
          record.type == vek::RemoveChannelMappings::default_instance().GetTypeName()) {
        // Error{failed_mappings} has the request's layout: every mapping failed.
        answered.reply = Reply{record.type + ".Error", record.payload};
      } else {
        vek::Error error;  // field 1, a string: the shape of every nested Error with a text
        error.set_message(script.text);
        answered.reply = Reply{record.type + ".Error", error.SerializeAsString()};
      }
      return answered;
    }
    case AnswerKind::WrongType:
      answered.reply = Reply{vek::Ping::Reply::default_instance().GetTypeName(), ""};
      return answered;
    case AnswerKind::Incomplete:
      answered.reply = Reply{record.type + ".Reply", ""};
      return answered;
    case AnswerKind::Delay:
      answered.delayMs = script.delayMs;
      break;
    case AnswerKind::Normal:
      break;
  }
  if (handler) {
    answered.reply = handler(record);
  } else {
    answered.reply = AnswerNormally(record);
  }
  return answered;
}

Reply VekStandIn::AnswerNormally(RequestRecord& record) {
  // Shared-memory requests go to their own service first; an entry for such a type in answers_
  // would not be reached.
  if (SharedMemoryService::Handles(record.type)) return sharedMemory_.Answer(record.type, record.payload);
  const auto found = answers_.find(record.type);
  vek::Error error;
  if (found == answers_.end()) {
    error.set_message("vek stand-in: unsupported request " + record.type);
    QV_LOG(LOG_LEVEL_INFO, "vek stand-in: unsupported request %s", Printable(record.type).c_str());
    return Reply{error.GetTypeName(), error.SerializeAsString()};
  }
  return found->second(record.payload, record.summary);
}

void VekStandIn::ReadDataEvents(zmq::socket_t& socket, int32_t deviceId) {
  // Logged once per batch: one lock and one wake-up for many events.
  std::vector<DataEventRecord> batch;
  // The destructor hands the batch to the log on every way out of this function. It is declared
  // after `batch`, so it is destroyed first, while the vector still exists.
  struct Flush {
    StandInLog& log;
    std::vector<DataEventRecord>& batch;
    bool keep;
    ~Flush() { log.AddDataEvents(batch, keep); }
  } flush{log_, batch, options_.keepDataEvents};
  for (int i = 0; i < kBatch; ++i) {
    zmq::message_t header;
    zmq::message_t payload;
    try {
      if (!socket.recv(header, zmq::recv_flags::dontwait)) return;
      bool extra = false;
      if (header.more()) {
        if (!socket.recv(payload, zmq::recv_flags::none)) return;
        // The extra frames must be read, or the next receive would take one of them for a header.
        while (payload.more()) {  // drain a message of more than two frames
          zmq::message_t rest;
          extra = true;
          if (!socket.recv(rest, zmq::recv_flags::none) || !rest.more()) break;
        }
      }
      DataEventRecord record;
      record.deviceId = deviceId;
      record.arrivalNs = time_->NowNs();
      record.header.assign(static_cast<const char*>(header.data()), header.size());
      const bool twoFrames = header.more() && !extra;
      if (!twoFrames || !ParseEventHeader(record.header, &record.type, &record.channel, &record.channelId)) {
        log_.AddMalformed("data event from device " + std::to_string(deviceId) + " with a bad header or frame count: " +
                          Printable(record.header));
        // A malformed event is logged and not forwarded, and the batch goes on with the next one.
        continue;
      }
      // Copied before the frames are handed to Send() below. When events are not kept, the
      // record's payload stays empty.
      if (options_.keepDataEvents) record.payload.assign(static_cast<const char*>(payload.data()), payload.size());
      zmq::message_t* frames[] = {&header, &payload};
      // The exception takes its error code from ZeroMQ's current one and lands in the catch below.
      // That ends this batch; the event is not counted, as records are added only after a
      // successful send.
      if (broadcastBound_.Send(*broadcast_, frames, 2) != 0) throw zmq::error_t();
      broadcastOverflows_ = broadcastBound_.Overflows();
      broadcastPeersDropped_ = broadcastBound_.PeersDropped();
      batch.push_back(std::move(record));
    } catch (const zmq::error_t& error) {
      QV_LOG(LOG_LEVEL_WARNING, "vek stand-in: data event failed: %s", error.what());
      return;
    }
  }
}

void VekStandIn::ReadMemoryEvents() {
  for (int i = 0; i < kBatch; ++i) {
    Frames frames;
    if (!RecvFrames(*memory_, frames, 0)) return;
    std::string type;
    vek::SharedMemoryModifiedEvent event;
    if (frames.size() != 2 || !ParseEventHeader(frames[0], &type, nullptr, nullptr) ||
        type != event.GetTypeName() || !event.ParseFromString(frames[1])) {
      log_.AddMalformed("memory event: " + (frames.empty() ? std::string() : Printable(frames[0])));
      continue;
    }
    std::lock_guard<std::mutex> lock(memoryMutex_);
    // Probe events sent by SyncMemoryEvents() are counted apart, so they do not show up in
    // MemoryEvents().
    if (!probeId_.empty() && event.server_memory_id() == probeId_) {
      ++probesSeen_;
    } else {
      memoryEvents_.push_back(std::move(event));
    }
  }
}

std::vector<vek::SharedMemoryModifiedEvent> VekStandIn::MemoryEvents() const {
  std::lock_guard<std::mutex> lock(memoryMutex_);
  return memoryEvents_;
}

// Checks about once a millisecond by the real clock, and at least once even with a timeout of 0.
bool VekStandIn::WaitForMemoryEvents(size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (MemoryEvents().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Makes sure memory events get through before a test relies on them. A publisher drops messages
// until the subscription has reached it, so one probe could be lost: `probe` is repeated, with up
// to five checks 1 ms apart after each call, until one arrives. Events recorded until then are
// cleared on success. probeId_ stays set, so probes that arrive late are still filtered out.
bool VekStandIn::SyncMemoryEvents(const std::function<void()>& probe, const std::string& probeId, int timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    probeId_ = probeId;
    probesSeen_ = 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    probe();
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(memoryMutex_);
      if (probesSeen_ > 0) {
        memoryEvents_.clear();
        return true;
      }
    }
  }
  return false;
}

// Replaces an earlier script for the type and starts its count again, so skip and times refer to
// requests from now on.
void VekStandIn::Script(const std::string& type, AnswerScript script) {
  std::lock_guard<std::mutex> lock(scriptMutex_);
  scripts_[type] = std::move(script);
  typeCounts_[type] = 0;
}

void VekStandIn::ClearScript(const std::string& type) {
  std::lock_guard<std::mutex> lock(scriptMutex_);
  scripts_.erase(type);
}

// An empty handler removes the one set before, which brings back the normal answer. Handlers run
// on the poll thread.
void VekStandIn::SetHandler(const std::string& type, Handler handler) {
  std::lock_guard<std::mutex> lock(scriptMutex_);
  if (handler) {
    handlers_[type] = std::move(handler);
  } else {
    handlers_.erase(type);
  }
}

void VekStandIn::SetRequestObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(scriptMutex_);
  observer_ = std::move(observer);
}

void VekStandIn::SetChannelInfos(std::vector<vek::ChannelInfo> infos) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  channelInfos_ = std::move(infos);
}

void VekStandIn::SetAutomaticStatsEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  automaticStats_ = enabled;
}

// Picked up in the loop's next pass, where values below 1 ms are raised to 1.
void VekStandIn::SetHeartbeatInterval(int64_t intervalMs) { heartbeatIntervalMs_ = intervalMs; }

void VekStandIn::PauseHeartbeat(bool paused) {
  if (paused) {
    heartbeatPaused_ = true;
  } else {
    // Resumes with a beat at once, decided on the poll thread alone.
    Post([this] {
      // Resuming when not paused sends no extra beat.
      if (heartbeatPaused_) beatNow_ = true;
      heartbeatPaused_ = false;
    });
  }
}

// The event is serialized on the calling thread, so it need not outlive this call.
void VekStandIn::PublishServerEvent(const google::protobuf::MessageLite& event) {
  Post([this, type = event.GetTypeName(), payload = event.SerializeAsString()] { Publish(*events_, type, payload); });
}

void VekStandIn::AnnounceStopping(bool notifyDevices) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopping_ = true;
  }
  Post([this, notifyDevices] {
    if (notifyDevices) NotifyDevicesStopping();
    // Commands run before the loop checks for announcements, so the first one can go out in the
    // same pass.
    nextStoppingNs_ = time_->NowNs();
  });
}

void VekStandIn::NotifyDevicesStopping() {
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Copied so that the lock is not held during the socket work below.
    for (const auto& entry : devices_) addresses.push_back(entry.second.requestReplyAddress);
  }
  const sd::NotifyServerStopping notify;
  for (const std::string& address : addresses) {
    const int port = LocalPortOf(address);
    if (port == 0) {
      QV_LOG(LOG_LEVEL_WARNING, "vek stand-in: cannot reach device address %s", address.c_str());
      continue;
    }
    // A DEALER writes the REQ delimiter itself and never waits for the reply.
    auto dealer = std::make_unique<zmq::socket_t>(MakeSocket(context_, zmq::socket_type::dealer));
    dealer->connect(LocalEndpoint(port));
    // The frames follow the request layout: delimiter, identity, type, payload.
    SendFrames(*dealer, {"", "", notify.GetTypeName(), notify.SerializeAsString()}, false);
    // The socket has to be kept: with linger 0, destroying it here could discard the notice before
    // it is sent. It lives until CloseSockets().
    notifiers_.push_back(std::move(dealer));
  }
}

// Drops the first device with this name as if the server had given up on it, then publishes the
// event after releasing the lock. Returns false, with no event, when the name is unknown.
bool VekStandIn::PruneDevice(const std::string& deviceName) {
  StandInDevice pruned;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const auto& entry) { return entry.second.name == deviceName; });
    if (found == devices_.end()) return false;
    pruned = found->second;
    devices_.erase(found);
  }
  vek::DeviceUnregisteredEvent event;
  event.set_device(pruned.name);
  event.set_device_id(static_cast<uint32_t>(pruned.id));
  PublishServerEvent(event);
  return true;
}

std::vector<StandInDevice> VekStandIn::Devices() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  std::vector<StandInDevice> devices;
  for (const auto& entry : devices_) devices.push_back(entry.second);
  return devices;
}

// Searches by name entry by entry and returns a copy, which later changes to the device do not
// reach.
std::optional<StandInDevice> VekStandIn::FindDevice(const std::string& name) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  for (const auto& entry : devices_) {
    if (entry.second.name == name) return entry.second;
  }
  return std::nullopt;
}

std::vector<StandInChannel> VekStandIn::Channels() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return channels_;
}

std::vector<vek::DeviceAndChannel> VekStandIn::Mappings() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return mappings_;
}

}  // namespace standins
}  // namespace qv
