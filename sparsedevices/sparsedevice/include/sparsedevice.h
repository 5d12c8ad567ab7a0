// SparseDevice: the framework class every concrete device derives from.
//
// A device copies its manifest entry, sets up its communication with the
// Vek, registers itself and its channels, owns its command handlers and
// channels, runs one update per tick on its own thread and unregisters at
// the end. A concrete device overrides Init (calling this one first), the
// hooks OnPostInit, OnUpdate, OnConfigurationChanged, OnDeviceUnregistered,
// and where it keeps channel pointers of its own, ClearChannels.
//
// Registration states (`state_`):
//   0 UNINITIALIZED  not registered (initial, and after Uninit)
//   1 REGISTERED     communication set up and the device registered; its
//                    channels not yet registered. Update retries the
//                    channel registration once per tick.
//   2 INITIALIZED    channels registered, initialisation reported; the
//                    full update runs
//   3 PRUNED         the Vek announced that it removed this device; the
//                    next ProcessEvents uninitialises it and the next tick
//                    registers it anew
//
// Set-up conversation with the Vek (every request waits 15000 ms; sent by
// the device's VekConnection, vekconnection.h):
// GetServerEventAddress, GetServerDataEventBroadcastAddress (then the
// request server "sparseDevice.<name>" is bound), RegisterSparseDevice,
// CreateServerDataEventListenerAddress (the data-event sender binds
// there and waits for the Vek's listener, on the device's time source, until
// it has subscribed, the wait has run out or the owner quits),
// GetChannelInfos (a failure is logged only), then from
// FinishInitialization RegisterSparseDeviceChannels (producers in name
// order, then observers) and ReportSparseDeviceInitialized. Uninit sends a
// last statistics report when enabled and UnregisterSparseDevice (1 ms and
// the outcome ignored once the Vek announced that it is stopping).
//
// One tick (Update): the rate sleep on the device's time source (to an
// absolute deadline one period after the previous tick's start; a late
// tick does not sleep, and the next is due a period after its late start,
// so lost time is not made up and ticks never run back to back), then by
// state: re-initialisation (0), the channel registration retry (1), or the
// work (2): hellos every 250 ms, producer pass, DistributeEvents (a poll of
// up to 1 ms that never reaches past the next tick's deadline), then
// ProcessMessages and ProcessEvents (no wait; skipped when their socket is
// known to be empty), SendSparseDeviceEvents,
// statistics every 5 s; then OnUpdate and SendSparseDeviceEvents again.
//
// Every request taken from the request server gets exactly one answer: its
// handler's, or a qv.vek.Error naming why it was not handled.
//
// Threads:
//   - Everything runs on the device's thread (the thread host's), except
//     what is marked "any thread" below.
//   - Any thread: QueueSparseDeviceEvent (and the event senders),
//     SetPostInitPending, RequestStop, IsStopRequested, IsServerStopping,
//     GetUpdateHertz, SetUpdateHertz, GetState.
//   - eventMutex_ guards queuedEvents_. The flags read across threads
//     (postInitPending_, reinitPostInitPending_, stopRequested_,
//     serverStopping_, updateHertz_, automaticStatsEnabled_, state_) are
//     atomics. Everything else (channels, pipes, handlers, manifest) is the
//     device thread's alone.
//
// Time: now and the rate sleep come from the TimeSource given at
// construction (the real steady clock by default).
//
// Command handler 0: the one given to the constructor, else the standard
// SparseDeviceCommandHandler; SetCommandHandler(0, ...) replaces it before
// communication set-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "asparsedevice.h"
#include "asparsedevicecommandhandler.h"
#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "eventdispatcher.h"
#include "ieventsender.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedeviceowner.h"
#include "statscollector.h"
#include "timesource.h"
#include "vekconnection.h"
#include "vekrequests.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace qv {

class AMessagePipeProvider;

enum SparseDeviceState : uint32_t {
  SPARSE_DEVICE_STATE_UNINITIALIZED = 0,
  SPARSE_DEVICE_STATE_REGISTERED = 1,
  SPARSE_DEVICE_STATE_INITIALIZED = 2,
  SPARSE_DEVICE_STATE_PRUNED = 3,
};

// One device event waiting to be sent: its full type name and its encoding.
struct QueuedDeviceEvent {
  std::string typeName;
  std::string bytes;
};

class SparseDevice : public ASparseDevice {
 public:
  using CommandTypes = ASparseDeviceCommandHandler::CommandTypes;
  using CommandHandlers = std::map<int, std::unique_ptr<ASparseDeviceCommandHandler>>;
  using ProducerMap = std::map<std::string, std::unique_ptr<ChannelProducer>>;
  using ObserverMap = std::map<std::string, std::unique_ptr<ChannelObserver>>;

  static constexpr float kDefaultUpdateHertz = 10.0f;
  static constexpr int64_t kHelloIntervalNs = 250000000;
  static constexpr int64_t kStatsIntervalNs = 5000000000;
  static constexpr int64_t kDataPollTimeoutMs = 1;
  static constexpr int64_t kRequestTimeoutMs = VekConnection::kDefaultRequestTimeoutMs;
  // UnregisterSparseDevice once the Vek announced that it is stopping.
  static constexpr int64_t kStoppingUnregisterTimeoutMs = 1;
  // The unregistration's wait after a quit during the start-up: well inside
  // the application's shutdown grace, however slowly the Vek answers.
  static constexpr int64_t kAbandonedUnregisterTimeoutMs = 500;
  // The call sign of the device hello (67 printable characters).
  static const char* const kDeviceHelloCallSign;

  // The period of one tick at `hertz`: 1e6 / hertz in single precision,
  // truncated to whole microseconds, in nanoseconds (0 for +inf).
  static int64_t TickPeriodNs(float hertz);

  // `handler` becomes command handler 0; null makes it the standard one
  // (SparseDeviceCommandHandler).
  explicit SparseDevice(uint32_t deviceType, std::shared_ptr<TimeSource> timeSource = RealTimeSource(),
                        std::unique_ptr<ASparseDeviceCommandHandler> handler = nullptr);
  ~SparseDevice() override;

  // --- ASparseDevice ---------------------------------------------------
  // One tick; true when every step of it succeeded.
  bool Update() override;
  // The base behaviour, then each observer's listener pipe in name order
  // into `readers_`, then the application's refresh trigger.
  void UpdateObservers() override;
  // Deletes every producer, then every observer; the Vek is not told.
  void ClearChannels() override;

  // --- Virtual operations of the framework -----------------------------
  // Copies the manifest entry (a self-assignment keeps everything), takes
  // the owner's ids and record (`owner`: the application, not owned; null
  // without one), sets up communication, applies the manifest's update
  // rate, creates the manifest's channels.
  virtual bool Init(const ManifestProcessor::ManifestData& manifestData, SparseDeviceOwner* owner);
  // Drains the request server and dispatches each request.
  virtual bool ProcessMessages();
  // Drains the Vek's events into the event dispatcher; acts on a prune.
  virtual bool ProcessEvents();
  // Any thread. Queues `message` for the next SendSparseDeviceEvents; false
  // (logged "protoMessage '<type>' is not initialized", nothing queued) when
  // a required field is missing.
  virtual bool QueueSparseDeviceEvent(const google::protobuf::MessageLite& message);
  // Hooks.
  virtual void OnConfigurationChanged() {}
  virtual bool OnPostInit() { return true; }
  virtual bool OnUpdate() { return true; }
  virtual bool OnSuspend();
  virtual bool OnResume();
  // Unregisters (in states 1 and 2) and tears the device's channels,
  // dispatcher and factory down; state 0 afterwards. The pipes stay.
  virtual void Uninit();
  // Another device was unregistered by the Vek.
  virtual void OnDeviceUnregistered(const std::string& /*deviceName*/) {}

  // --- Set-up (device thread) -------------------------------------------
  bool SetupComms();
  bool SendRegisterDeviceMessage();
  bool UpdateKnownChannels();
  void SetupCommandHandlers();
  void RegisterEventHandler(const std::string& typeName, EventHandler handler);
  bool FinishInitialization();
  bool SendRegisterDeviceChannelsMessage(bool automap);
  bool SendReportInitialized();
  // Handler of qv.vek.DeviceUnregisteredEvent.
  bool OnDeviceUnregisteredEvent(AMessage* message);
  // Handler of qv.vek.ServerStoppingEvent, also called by the
  // qv.sd.NotifyServerStopping request handler (the message is not read).
  bool OnServerStopping(AMessage* message = nullptr);
  // Any thread. Asks the device to stop (and, when `quitApplication`, the
  // application to quit); the stop itself happens on the device thread.
  void RequestStop(bool quitApplication);

  // --- The update cycle's steps (device thread) -------------------------
  bool SendHelloEvents();
  // Adds the data events missed since the last count (`missed` as the
  // sender counts them: a new sender starts from 0) to the statistics.
  void CountMissedEvents(uint64_t missed);
  // Polls the observers' readers (waiting up to pollTimeoutMs; no poll at
  // all when !pollReaders) and hands each observer the messages of its
  // channel. The no-argument form waits up to kDataPollTimeoutMs.
  bool DistributeEvents();
  bool DistributeEvents(int64_t pollTimeoutMs, bool pollReaders);
  // Sends every queued event (swapped out under eventMutex_, sent outside
  // it); a failed one is logged and dropped. True when all were delivered.
  bool SendSparseDeviceEvents();
  void ConditionallySendStatsUpdate();
  // The configuration state's change listener: queues a
  // qv.sd.ConfigurationChangedEvent, triggers a refresh, OnConfigurationChanged.
  void NotifyConfigurationChanged(const std::string& settingName);
  // Queue a user message (or its withdrawal) and send the queue at once.
  bool SendUserMessage(sd::UserMessageCategory category, const std::string& text, uint64_t delay,
                       uint64_t messageId);
  bool CancelUserMessage(uint64_t messageId);

  // --- Channels (device thread) ------------------------------------------
  // The registered channel of that name, else a new one from the channel
  // factory, registered; null without a factory or a descriptor.
  ChannelProducer* MakeProducerChannel(const std::string& name);
  ChannelObserver* MakeObserverChannel(const std::string& name);
  // As above, but null (logged) when the factory's descriptor of that name
  // has another channel type; a name without a descriptor gets one of
  // `channelType`.
  ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& channelType);
  ChannelObserver* MakeObserverChannel(const std::string& name, const std::string& channelType);
  // The channel name is the string value of the named setting ("" when it
  // holds none).
  ChannelProducer* MakeProducerChannelFromSetting(const std::string& settingName);
  ChannelProducer* MakeProducerChannelFromSetting(const std::string& settingName, const std::string& channelType);
  ChannelObserver* MakeObserverChannelFromSetting(const std::string& settingName);
  // Takes the channel over and returns the registered channel of its name:
  // the new one, or the one registered before (the new one is then
  // deleted, unless it is that very channel). In state 2 the new channel is
  // registered with the Vek at once. A null channel or one of the other
  // role is a programming error (fatal check).
  ChannelObserver* RegisterChannel(std::unique_ptr<ChannelObserver> channel);
  ChannelProducer* RegisterChannel(std::unique_ptr<ChannelProducer> channel);
  // Removes and deletes the registered channel (telling the Vek in state
  // 2). A channel that is not the registered one of its name is deleted
  // and false returned; one of the other role is left alone (false).
  bool UnregisterChannel(ChannelObserver* channel);
  bool UnregisterChannel(ChannelProducer* channel);
  ChannelProducer* FindProducerChannel(const std::string& name) const;
  ChannelObserver* FindObserverChannel(const std::string& name) const;
  // qv.vek.RegisterSparseDeviceChannels for one channel; its id from the reply.
  bool SendRegisterDeviceChannelMessage(Channel* channel, bool automap);
  bool SendUnregisterDeviceChannelMessage(Channel* channel);
  // qv.vek.AddChannelMappings {this device, name} for each name.
  bool AddChannelProducersFromSelf(const std::vector<std::string>& channelNames);
  bool AddChannelProducerFromSelf(const std::string& channelName);

  // --- Vek queries and pipes to other devices (device thread) ------------
  // Forwarded to the device's VekConnection (vekconnection.h).
  std::string GetChannelProviderDeviceName(const std::string& channelName) {
    return vek_.GetChannelProviderDeviceName(channelName);
  }
  std::string GetChannelProviderDeviceNameByPriority(const std::string& channelName,
                                                     const std::vector<std::string>& devices) {
    return vek_.GetChannelProviderDeviceNameByPriority(channelName, devices);
  }
  AMessagePipeRequestReply* GetChannelProviderDeviceRequestReplyPipe(const std::string& channelName,
                                                                     const std::vector<std::string>& devices,
                                                                     const std::string& identity) {
    return vek_.GetChannelProviderDeviceRequestReplyPipe(channelName, devices, identity);
  }
  AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& identity) {
    return vek_.GetDeviceRequestReplyPipe(deviceName, identity);
  }
  AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                 const std::string& addressText,
                                                                 const std::string& identity) {
    return vek_.GetDeviceRequestReplyPipeFromAddress(deviceName, addressText, identity);
  }
  std::vector<std::string> FindChannelsOfType(const std::string& channelType, bool flag) {
    return vek_.FindChannelsOfType(channelType, flag);
  }
  std::vector<std::string> FindDevicesOfType(uint32_t deviceType) { return vek_.FindDevicesOfType(deviceType); }
  std::vector<std::string> FindDeviceChannels(const std::string& deviceName, ch::ChannelRole role,
                                              const std::string& namePart) {
    return vek_.FindDeviceChannels(deviceName, role, namePart);
  }
  bool GetDeviceInfo(const std::string& deviceName, vek::GetDeviceInfo::Reply* reply) {
    return vek_.GetDeviceInfo(deviceName, reply);
  }
  bool GetDeviceInfos(vek::GetDeviceInfos::Reply* reply) { return vek_.GetDeviceInfos(reply); }

  // --- Accessors ----------------------------------------------------------
  ManifestProcessor::ManifestData& GetManifestData() { return manifest_; }
  const ManifestProcessor::ManifestData& GetManifestData() const { return manifest_; }
  ConfigurationState& GetConfigurationState() { return manifest_.configurationState; }
  const std::string& GetDeviceName() const;
  uint32_t GetState() const { return state_.load(std::memory_order_acquire); }
  // Any thread. The tick rate; SetUpdateHertz stores at least 1.0 (NaN: 1.0).
  float GetUpdateHertz() const { return updateHertz_.load(std::memory_order_relaxed); }
  void SetUpdateHertz(float hertz);
  bool IsAutomaticStatsEnabled() const { return automaticStatsEnabled_.load(std::memory_order_relaxed); }
  void EnableAutomaticStatsCollection(bool enabled) {
    automaticStatsEnabled_.store(enabled, std::memory_order_relaxed);
  }
  StatsCollector& GetStats() { return stats_; }
  const ProducerMap& GetProducers() const { return producers_; }
  const ObserverMap& GetObservers() const { return observers_; }
  ChannelFactory* GetChannelFactory() const { return channelFactory_.get(); }
  const CommandTypes& GetCommandTypes() const { return commandTypes_; }
  ASparseDeviceCommandHandler* GetCommandHandler(int key) const;
  // Replaces the handler under `key` (deleting the previous one) and gives
  // it this device. Before communication set-up (or it registers at the next).
  void SetCommandHandler(int key, std::unique_ptr<ASparseDeviceCommandHandler> handler);
  const std::shared_ptr<IEventSender>& GetEventSender() const { return eventSender_; }
  const std::shared_ptr<TimeSource>& GetTimeSource() const { return timeSource_; }
  // The conversation with the Vek and the pipes it handed out (its request
  // client, listeners, data-event sender and request time limit).
  VekConnection& GetVekConnection() { return vek_; }
  AMessagePipeRequestReply* GetRequestServer() const { return requestServer_; }
  AMessageContext* GetMessageContext() const { return messageContext_; }
  uint64_t GetProcessedEventCount() const { return processedEventCount_; }
  // The application's TriggerRefresh, when there is an application.
  void TriggerApplicationRefresh();
  // Any thread: the next Update runs OnPostInit first.
  void SetPostInitPending() { postInitPending_.store(true, std::memory_order_release); }
  bool IsStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // The application quit before this device was initialised and had
  // reported it, or before the application's own start-up was over
  // (SparseDeviceOwner::IsStartupAbandoned): the device sends nothing more
  // but the unregistration.
  bool StartupAbandoned() const;
  bool IsServerStopping() const { return serverStopping_.load(std::memory_order_acquire); }
  // Any thread: a copy of the events waiting to be sent.
  std::vector<QueuedDeviceEvent> GetQueuedEvents() const;

 protected:
  // Sends one request to the Vek (refused, logged, when the request client
  // is missing or has been shut down).
  template <typename Request, typename Reply>
  bool SendServerRequest(const Request& request, Reply* reply, int64_t timeoutMs) {
    return vek_.Send(request, reply, timeoutMs);
  }
  template <typename Request, typename Reply, typename Error>
  bool SendServerRequest(const Request& request, Reply* reply, Error* error, int64_t timeoutMs) {
    return vek_.Send(request, reply, error, timeoutMs);
  }
  // Answers one request with qv.vek.Error `text` (logged at level 1).
  void RejectRequest(const std::string& text);
  bool RunPostInit();

  ProducerMap producers_;
  ObserverMap observers_;
  std::unique_ptr<ChannelFactory> channelFactory_;
  ManifestProcessor::ManifestData manifest_;
  CommandTypes commandTypes_;
  StatsCollector stats_;
  std::atomic<float> updateHertz_{kDefaultUpdateHertz};
  int64_t lastTickTime_ = 0;
  uint64_t eventsMissed_ = 0;  // as the data event sender last counted them
  int64_t lastStatsTime_ = 0;
  int64_t lastHelloTime_ = 0;

 private:
  VekConnection vek_;
  std::string applicationName_;
  std::string applicationLabel_;
  bool noAutoMapping_ = false;
  uint64_t processedEventCount_ = 0;
  std::unique_ptr<EventDispatcher> eventDispatcher_;
  CommandHandlers commandHandlers_;
  mutable std::mutex eventMutex_;
  std::vector<QueuedDeviceEvent> queuedEvents_;  // GUARDED_BY(eventMutex_)
  std::atomic<bool> automaticStatsEnabled_{false};
  bool sendDeviceHello_ = true;
  bool suspended_ = false;
  std::atomic<bool> postInitPending_{false};
  std::atomic<bool> reinitPostInitPending_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> serverStopping_{false};
  std::atomic<uint32_t> state_{SPARSE_DEVICE_STATE_UNINITIALIZED};
  std::shared_ptr<IEventSender> eventSender_;
  std::shared_ptr<TimeSource> timeSource_;
  // The configuration listener is installed once per device.
  bool configurationListenerInstalled_ = false;
  SparseDeviceOwner* owner_ = nullptr;  // the application; not owned
  std::shared_ptr<RawSparseDeviceEventSender> ownEventSender_;  // eventSender_'s object, detached at destruction
  void SetState(uint32_t value) { state_.store(value, std::memory_order_release); }
  bool ProcessOneMessage(std::unique_ptr<AMessage> request, bool& stop);
  // Which of the request server, the server event listener and the
  // observers' readers can hold anything (AMessageContext::FindReadyReaders);
  // `data` is true when any reader can.
  void FindReadySockets(bool& requests, bool& events, bool& data);
  std::vector<AMessageReader*> readySockets_;  // reused from tick to tick
  std::unique_ptr<bool[]> readyFlags_;
  size_t readyFlagsCapacity_ = 0;
};

}  // namespace qv
