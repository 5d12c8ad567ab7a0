// SparseDevice: one tick, and the steps it runs.
#include "sparsedevice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "channels.pb.h"
#include "logger.h"
#include "sparsedeviceglobals.h"
#include "stats.pb.h"
#include "stringutils.h"

namespace qv {

// Converts a rate to a period in whole microseconds, given in nanoseconds; the fraction of a
// microsecond is cut off. At 60 Hz, 16666.67 becomes 16666 and the result is 16,666,000. A rate of
// 0 gives infinity and so the largest period, while a negative rate gives 0, meaning no wait.
int64_t SparseDevice::TickPeriodNs(float hertz) {
  const float micros = 1000000.0f / hertz;
  // Written as a negated comparison so that NaN, which fails every ordered comparison, is caught
  // together with negative values. Casting either on would give a useless or undefined period.
  if (!(micros >= 0.0f)) return 0;
  // From this size on, the multiplication by 1000 would overflow int64_t, and the cast of infinity
  // would be undefined.
  if (micros >= static_cast<float>(std::numeric_limits<int64_t>::max() / 1000)) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(micros) * 1000;
}

// Runs the hook for Update's first pending flag and logs a failure. The hook after a
// re-initialisation is called directly in Update, without this log line.
bool SparseDevice::RunPostInit() {
  if (OnPostInit()) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Failed to execute OnPostInit");
  return false;
}

// Runs on the device thread. The order is: stop check, pending post-initialisation, sleep to the
// deadline, second stop check, then the work the state allows. In the working state it sends
// hellos, reads data, serves requests and events, sends queued events and calls OnUpdate last. A
// stop ends in Uninit and counts as success; false means that some step failed.
bool SparseDevice::Update() {
  // Checked before the sleep, so a device that is already asked to stop does not wait out another
  // period first.
  if (IsStopRequested()) {
    Uninit();
    return true;
  }
  // The exchange takes the flag and clears it in one step, so a request set from another thread is
  // neither lost nor run twice. It is cleared even if the hook then fails: the hook is not retried
  // until the flag is set again.
  if (postInitPending_.exchange(false, std::memory_order_acq_rel) && !RunPostInit()) return false;

  // A tick is due one period after the previous tick's start, and the sleep
  // is to that absolute deadline, so the work of a tick does not stretch the
  // period. A tick that comes late does not sleep, and the one after it is
  // due a period after the late start: lost time is not made up, so ticks
  // never run back to back.
  const int64_t period = TickPeriodNs(GetUpdateHertz());
  // Saturates instead of overflowing. At 0 Hz the period is already the largest int64_t, so adding
  // it to a positive last tick time would overflow; the deadline becomes the largest value
  // instead.
  const int64_t next = lastTickTime_ > std::numeric_limits<int64_t>::max() - period
                           ? std::numeric_limits<int64_t>::max()
                           : lastTickTime_ + period;
  int64_t now = timeSource_->NowNs();
  if (now < next) {
    ScopedStatTimer timer(markers::kUpdateSleepTime, stats_);
    QV_LOG(LOG_LEVEL_TRACE, "Sleeping for [ %llu ]", static_cast<unsigned long long>((next - now) / 1000000));
    timeSource_->SleepUntilNs(next);
    now = next;  // the sleep returns at the deadline; no second clock read
  }
  lastTickTime_ = now;
  // A stop may have come during the sleep, which can last a whole period. Without this second look
  // a full tick would still run on a device that is meant to end.
  if (IsStopRequested()) {
    Uninit();
    return true;
  }

  stats_.Increment(markers::kUpdateCalls);
  // Started after the sleep, so the time spent waiting goes to kUpdateSleepTime and not into this
  // figure. Both this timer and the work timer live until Update returns, whichever return is
  // taken.
  ScopedStatTimer updateTimer(markers::kUpdateTime, stats_);
  QV_LOG(LOG_LEVEL_TRACE, "SparseDevice::Update: %s on %s", descriptor_->name.c_str(),
         requestServer_ != nullptr ? requestServer_->GetAddress().ToString().c_str() : "");
  ScopedStatTimer workTimer(markers::kUpdateWorkTime, stats_);
  bool result = true;

  // Only the default branch goes on to the regular work. An uninitialised device, for example
  // after a prune, is built again from the stored manifest and owner, and that is all its tick
  // does; a pruned one stays idle.
  switch (GetState()) {
    case SPARSE_DEVICE_STATE_UNINITIALIZED: {
      ScopedStatTimer timer(markers::kAutoReinit, stats_);
      result = Init(manifest_, owner_) && FinishInitialization();
      return result;
    }
    case SPARSE_DEVICE_STATE_REGISTERED:
      // A channel registration that failed during a re-initialisation is
      // retried until it succeeds, so the device does not stay registered
      // without serving anything.
      return FinishInitialization();
    case SPARSE_DEVICE_STATE_PRUNED:
      return true;
    default:
      break;
  }

  // Set by ProcessEvents when the device was pruned. It is looked at only past the switch, so it
  // stays pending through the ticks that rebuild the device and the hook runs once the device is
  // working again.
  if (reinitPostInitPending_.exchange(false, std::memory_order_acq_rel) && !OnPostInit()) return false;
  // What peers send to the data event socket is dropped as it comes, so
  // they cannot make this process hold it.
  if (AMessagePipeEventSender* sender = vek_.GetDataEventSender()) {
    sender->Drain();
    CountMissedEvents(sender->EventsMissed());
  }
  // The time is noted before the sending, so a hello that fails is not repeated in the next tick
  // but after a full interval.
  if (now >= lastHelloTime_ + kHelloIntervalNs) {
    lastHelloTime_ = now;
    result = SendHelloEvents();
  }
  {
    ScopedStatTimer timer(markers::kUpdateProducers, stats_);
    // The call stands before "&& result" so that short-circuiting cannot skip it: each producer is
    // asked even after one has failed. The steps below use the same order for the same reason.
    for (auto& entry : producers_) result = entry.second->IsAvailable() && result;
  }
  // One look at every socket tells which ones can hold anything, so an idle
  // tick makes no receive calls. The wait for data comes out of the period:
  // it leaves at least a millisecond before the next tick is due for the
  // rest of this one (so at 1000 Hz there is no wait at all).
  bool requestsReady = true;
  bool eventsReady = true;
  bool dataReady = true;
  FindReadySockets(requestsReady, eventsReady, dataReady);
  // This tick started at lastTickTime_ (now): the next is due a period on.
  const int64_t spareMs = period / 1000000 - 1;
  const int64_t pollMs = spareMs < 0 ? 0 : spareMs < kDataPollTimeoutMs ? spareMs : kDataPollTimeoutMs;
  // With time to wait, the readers are polled even if none is ready now, as data may arrive
  // meanwhile. Without it, they are polled only when one is known to hold something.
  result = DistributeEvents(pollMs, dataReady || pollMs > 0) && result;
  if (pollMs > 0) {
    // Requests and events that came during the wait for data are served in
    // this tick.
    bool dataAgain = true;
    // The data answer is not used here: data that came after the poll is left for the next tick,
    // while the request and event answers replace the ones from before the wait.
    FindReadySockets(requestsReady, eventsReady, dataAgain);
  }
  if (requestsReady) result = ProcessMessages() && result;
  if (eventsReady) result = ProcessEvents() && result;
  // Sends what the handlers above queued. The second call after OnUpdate does the same for the
  // events OnUpdate queued, so they need not wait for the next tick.
  result = SendSparseDeviceEvents() && result;
  if (now >= lastStatsTime_ + kStatsIntervalNs) {
    ScopedStatTimer timer(markers::kSendStatsUpdate, stats_);
    lastStatsTime_ = now;
    ConditionallySendStatsUpdate();
  }
  // The state is read again because ProcessEvents may have taken the device down since the switch;
  // OnUpdate must not run on a device that is no longer initialised.
  if (GetState() == SPARSE_DEVICE_STATE_INITIALIZED) {
    ScopedStatTimer timer(markers::kOnUpdateTime, stats_);
    result = OnUpdate() && result;
    result = SendSparseDeviceEvents() && result;
  }
  return result;
}

// Turns the sender's running total into increments for the statistics. With 10 counted so far, a
// total of 14 adds 4. A total below the counted one means the count began anew, so counting
// restarts from 0: a following total of 3 adds 3.
void SparseDevice::CountMissedEvents(uint64_t missed) {
  if (missed < eventsMissed_) eventsMissed_ = 0;
  while (missed > eventsMissed_) {
    // A sample is an int32_t, so a larger gap is split. A gap of 3,000,000,000 becomes samples of
    // 2,147,483,647 and 852,516,353.
    const uint64_t step = std::min<uint64_t>(missed - eventsMissed_, std::numeric_limits<int32_t>::max());
    stats_.AddIntegerSample(markers::kEventsNotSent, static_cast<int32_t>(step));
    eventsMissed_ += step;
  }
}

// Stops at the first producer whose hello fails; the producers after it and the device's own hello
// are then left out until the next interval. The device hello is sent only when sendDeviceHello_
// is set.
bool SparseDevice::SendHelloEvents() {
  ScopedStatTimer timer(markers::kSendHelloEvents, stats_);
  for (auto& entry : producers_) {
    if (!entry.second->SendHello()) return false;
  }
  if (!sendDeviceHello_) return true;
  ch::HelloDataEvent hello;
  hello.set_call_sign(kDeviceHelloCallSign);
  hello.set_device_id(static_cast<int32_t>(deviceId_));
  return MessageUtils::SendEvent(vek_.GetDataEventSender(), 0, "", hello, InfiniteTimeout);
}

// Puts the sockets in a fixed order: index 0 is the request server, 1 the Vek's event listener,
// and the data readers follow from 2. The flags come back in that same order, so the reads at the
// end depend on the order of the pushes.
void SparseDevice::FindReadySockets(bool& requests, bool& events, bool& data) {
  readySockets_.clear();
  readySockets_.push_back(requestServer_);
  readySockets_.push_back(vek_.GetServerEventListener());
  readySockets_.insert(readySockets_.end(), readers_.begin(), readers_.end());
  const size_t count = readySockets_.size();
  // The buffer only grows and is kept between ticks, so a steady number of sockets needs no
  // allocation. It is a plain bool array because the call needs a bool pointer, which
  // std::vector<bool> cannot give.
  if (readyFlagsCapacity_ < count) {
    readyFlags_.reset(new bool[count]);
    readyFlagsCapacity_ = count;
  }
  bool* flags = readyFlags_.get();
  if (messageContext_ != nullptr) {
    messageContext_->FindReadyReaders(readySockets_.data(), count, flags);
  } else {
    // With no context to ask, each socket counts as ready, so the steps behind them still run and
    // can report what is missing.
    for (size_t i = 0; i < count; ++i) flags[i] = true;
  }
  requests = flags[0];
  events = flags[1];
  data = false;
  for (size_t i = 2; i < count; ++i) data = data || flags[i];
}

// The form for callers outside the tick's timing: it polls in any case and may wait the full
// kDataPollTimeoutMs, whatever the update rate.
bool SparseDevice::DistributeEvents() { return DistributeEvents(kDataPollTimeoutMs, true); }

// Reads one batch from the readers and hands it out by channel name. The batch owns its messages
// and observers are given plain pointers, which are valid only during their ConsumeMessages call.
// False when an observer failed, though the others still get their turn.
bool SparseDevice::DistributeEvents(int64_t pollTimeoutMs, bool pollReaders) {
  ScopedStatTimer timer(markers::kDistributeEvents, stats_);
  ReaderMessages messages;
  if (messageContext_ != nullptr && !readers_.empty() && pollReaders) {
    messageContext_->PollReaders(readers_, messages, pollTimeoutMs, nullptr);
  }
  bool result = true;
  if (messages.empty()) {
    static const std::vector<AMessage*> kNone;
    // Observers are called with an empty list too, so each gets its turn even when nothing
    // arrived.
    for (auto& entry : observers_) result = entry.second->ConsumeMessages(kNone) && result;
    return result;
  }
  QV_LOG(LOG_LEVEL_TRACE, "Checking %lu event messages from %lu readers (%lu channels)",
         static_cast<unsigned long>(messages.size()), static_cast<unsigned long>(readers_.size()),
         static_cast<unsigned long>(observers_.size()));
  // Messages grouped by channel name first (one look at each), so that
  // each observer is offered only the messages of its own channel name
  // (in arrival order) rather than scanning the whole batch.
  std::unordered_map<std::string, ReaderMessages> byChannel;
  ReaderMessages left;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto* channelMessage = dynamic_cast<AChannelMessage*>(messages[i].second.get());
    // Messages of other kinds, and those of a channel nobody here observes, go to the leftovers,
    // which are only reported. With observers "a" and "c" and messages for a, b, a, observer "a"
    // gets two, "c" gets an empty list and the one for b is left.
    if (channelMessage != nullptr && observers_.count(channelMessage->GetChannelName()) != 0) {
      byChannel[channelMessage->GetChannelName()].push_back(std::move(messages[i]));
    } else {
      left.push_back(std::move(messages[i]));
    }
  }
  messages.clear();
  std::vector<AMessage*> view;
  for (auto& entry : observers_) {
    auto group = byChannel.find(entry.first);
    if (group == byChannel.end()) {
      static const std::vector<AMessage*> kNone;
      result = entry.second->ConsumeMessages(kNone) && result;
      continue;
    }
    // The filter hands over ownership of the messages this observer takes; those still in the
    // group afterwards join the leftovers. The result must outlive the view, which only points
    // into it.
    std::vector<std::unique_ptr<AMessage>> mine = FilterChannelMessages(entry.second.get(), group->second);
    view.clear();
    for (auto& message : mine) view.push_back(message.get());
    result = entry.second->ConsumeMessages(view) && result;
    for (auto& rest : group->second) left.push_back(std::move(rest));
  }
  // Each message type is reported once in the life of this set: insert tells whether the name is
  // new. Otherwise an unwanted stream would fill the log tick after tick.
  if (result && !left.empty()) {
    bool first = true;
    for (auto& message : left) {
      if (!unconsumedTypesReported_.insert(message.second->GetTypeName()).second) continue;
      if (first) {
        QV_LOG(LOG_LEVEL_VERBOSE, "Some messages were not consumed by observers!");
        first = false;
      }
      QV_LOG(LOG_LEVEL_VERBOSE, "--> %s", message.second->ToString().c_str());
    }
  }
  return result;
}

void SparseDevice::RejectRequest(const std::string& text) { MessageUtils::SendErrorAndLog(requestServer_, text); }

// Serves waiting requests until none is left or one asks to stop. A refused or failed request has
// been answered with an error and does not make the result false; only a missing request server
// does.
bool SparseDevice::ProcessMessages() {
  ScopedStatTimer timer(markers::kProcessMessages, stats_);
  if (requestServer_ == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to process messages, need to run Init() first");
    return false;
  }
  for (;;) {
    std::unique_ptr<AMessage> request = requestServer_->ReceiveNext(0, nullptr);
    if (!request) return true;
    bool stop = false;
    ProcessOneMessage(std::move(request), stop);
    if (stop) return true;
  }
}

// Takes over the request and either passes it to its handler or answers with an error. Setting
// stop ends the serving for this tick, so later requests stay queued: this happens for an unknown
// type and during a shutdown. A missing or failing handler leaves stop unset and the next request
// is served.
bool SparseDevice::ProcessOneMessage(std::unique_ptr<AMessage> request, bool& stop) {
  const std::string type = request->GetTypeName();
  auto known = commandTypes_.find(type);
  if (known == commandTypes_.end()) {
    RejectRequest("unhandled request: unknown command type: " + type);
    stop = true;
    return false;
  }
  if (IsStopRequested()) {
    RejectRequest("unhandled request: sparse device '" + descriptor_->label + "'is shutting down, command type: " +
                  type);
    stop = true;
    return false;
  }
  if (owner_ != nullptr && owner_->IsQuitRequested()) {
    RejectRequest("unhandled request: sparse device application '" + owner_->GetApplicationData().applicationLabel +
                  "' is shutting down, command type: " + type);
    stop = true;
    return false;
  }
  // A type can be known in commandTypes_ and still have no handler in this device; that is refused
  // without ending the loop.
  ASparseDeviceCommandHandler* handler = GetCommandHandler(known->second);
  if (handler == nullptr) {
    RejectRequest("unhandled request: command type: " + type);
    return false;
  }
  if (!handler->HandleCommand(request.get())) {
    RejectRequest("failed to process message: command type: " + type);
    return false;
  }
  return true;
}

// Reads the Vek's events until none is left. A failed dispatch returns at once, leaving the later
// events for another tick and skipping the prune check below. Without a dispatcher, events are
// taken off the socket and counted.
bool SparseDevice::ProcessEvents() {
  ScopedStatTimer timer(markers::kProcessEvents, stats_);
  AMessagePipeEventListener* serverEventListener = vek_.GetServerEventListener();
  if (serverEventListener == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to process events, need to run Init() first");
    return false;
  }
  for (;;) {
    std::unique_ptr<AMessage> event = serverEventListener->ReceiveNext(0, nullptr);
    if (!event) break;
    if (eventDispatcher_ && !eventDispatcher_->DispatchEvent(event.get())) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to process event message %s", event->GetTypeName().c_str());
      return false;
    }
    ++processedEventCount_;
  }
  // Looked at after the loop, so Uninit does not run while the listener is still being read. The
  // flag makes Update run the post-initialisation hook again once a later tick has rebuilt the
  // device.
  if (GetState() == SPARSE_DEVICE_STATE_PRUNED) {
    reinitPostInitPending_.store(true, std::memory_order_release);
    QV_LOG(LOG_LEVEL_VERBOSE, "My sparse device was PRUNED: %s", descriptor_->name.c_str());
    Uninit();
  }
  return true;
}

// Encodes the event now, so the caller may change or drop the message afterwards, and stores it
// under its type name for SendSparseDeviceEvents. A message lacking required fields is refused.
// The lock covers the push alone, and the refresh is triggered after its release.
bool SparseDevice::QueueSparseDeviceEvent(const google::protobuf::MessageLite& message) {
  if (!message.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "protoMessage '%s' is not initialized", message.GetTypeName().c_str());
    return false;
  }
  QueuedDeviceEvent event;
  event.typeName = message.GetTypeName();
  if (!message.SerializeToString(&event.bytes)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to encode message to %s", event.typeName.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    queuedEvents_.push_back(std::move(event));
  }
  TriggerApplicationRefresh();
  return true;
}

std::vector<QueuedDeviceEvent> SparseDevice::GetQueuedEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return queuedEvents_;
}

// Takes the whole queue in one swap and sends without the lock, so other threads can queue while a
// request waits for its answer. What they add goes out with the next call. An event whose sending
// fails is not queued again, but the ones after it are still tried.
bool SparseDevice::SendSparseDeviceEvents() {
  std::vector<QueuedDeviceEvent> pending;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    pending.swap(queuedEvents_);
  }
  bool result = true;
  for (const QueuedDeviceEvent& event : pending) {
    vek::SendSparseDeviceEvent request;
    request.set_device_id(static_cast<int32_t>(deviceId_));
    request.set_device_event_type(event.typeName);
    request.set_device_event(event.bytes);
    vek::SendSparseDeviceEvent::Reply reply;
    vek::SendSparseDeviceEvent::Error error;
    if (!SendServerRequest(request, &reply, &error, vek_.RequestTimeoutMs())) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to issue sparse device event %s : %s", event.typeName.c_str(),
             PrintableText(error.message()).c_str());
      result = false;
    }
  }
  return result;
}

// A failed send is only logged and the next interval tries again. An error answered by the server
// turns the automatic updates off, so the refused request is not repeated each interval.
void SparseDevice::ConditionallySendStatsUpdate() {
  if (!IsAutomaticStatsEnabled()) return;
  QV_LOG(LOG_LEVEL_TRACE, "SparseDevice::SendStatsUpdate");
  vek::SparseDeviceStatsUpdate request;
  request.set_device_id(static_cast<int32_t>(deviceId_));
  request.set_device_name(descriptor_->name);
  stats_.FillStatsMessage(*request.mutable_stats());
  vek::SparseDeviceStatsUpdate::Reply reply;
  vek::SparseDeviceStatsUpdate::Error error;
  if (!SendServerRequest(request, &reply, &error, vek_.RequestTimeoutMs())) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to send stats update");
    return;
  }
  if (error.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "Received stats error from server: %s. Disabling automatic stats updates...",
           PrintableText(error.message()).c_str());
    EnableAutomaticStatsCollection(false);
  }
}

// Reports a setting as changed if the registry still has it and as removed if not, followed by the
// full current settings. It goes out through eventSender_ directly, not through the queue, and the
// device's own hook runs last, after the event has been sent.
void SparseDevice::NotifyConfigurationChanged(const std::string& settingName) {
  sd::ConfigurationChangedEvent event;
  const ConfigurationState::SettingRegistry& settings = manifest_.configurationState.Settings();
  if (auto setting = settings.Find(settingName)) {
    *event.add_changed_settings() = *setting;
  } else {
    cfg::ConfigurationSetting* removed = event.add_removed_settings();
    removed->set_name(settingName);
    // A removed setting has no value left to report, so 0 is only a filler.
    removed->mutable_value()->set_integer(0);
  }
  for (const auto& setting : settings.GetValues()) {
    if (setting) *event.add_settings() = *setting;
  }
  eventSender_->Send(event);
  TriggerApplicationRefresh();
  OnConfigurationChanged();
}

// Sends at once instead of waiting for the next tick. The send empties the whole queue, so false
// can also come from an event that was queued earlier. The category is checked first because an
// enum argument may hold a number that is not one of its values.
bool SparseDevice::SendUserMessage(sd::UserMessageCategory category, const std::string& text, uint64_t delay,
                                   uint64_t messageId) {
  if (!sd::UserMessageCategory_IsValid(category)) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid user message category %d", static_cast<int>(category));
    return false;
  }
  sd::UserMessageEvent event;
  event.set_message(text);
  event.set_category(category);
  event.set_delay(delay);
  event.set_message_id(messageId);
  QueueSparseDeviceEvent(event);
  return SendSparseDeviceEvents();
}

// The message is named by the id it was given in SendUserMessage. As there, other queued events
// are sent along and count in the result.
bool SparseDevice::CancelUserMessage(uint64_t messageId) {
  sd::CancelUserMessageEvent event;
  event.set_message_id(messageId);
  QueueSparseDeviceEvent(event);
  return SendSparseDeviceEvents();
}

}  // namespace qv
