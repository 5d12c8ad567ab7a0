// SparseDevice: construction, set-up, registration, the Vek's events,
// stop requests and teardown. The update cycle is in sparsedeviceupdate.cpp,
// channels in sparsedevicechannels.cpp, the Vek conversation and queries in
// vekconnection.cpp.
#include "sparsedevice.h"

#include <cmath>
#include <utility>

#include "channels.pb.h"
#include "descriptors.pb.h"
#include "logalways.h"
#include "logger.h"
#include "serverregistry.h"
#include "sparsedevicecommandhandler.h"
#include "sparsedevicehelper.h"
#include "stringutils.h"
#include "stats.pb.h"
#include "vekevents.pb.h"
#include "zmqmessagemanager.h"

namespace qv {

// The text is 20 characters of prefix and 47 of digits and letters, 67 in all.
const char* const SparseDevice::kDeviceHelloCallSign =
    "sparse-device-hello:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJK";
// sizeof counts the terminating zero as well, hence 68 for 67 characters. The assert holds its own
// copy of the literal, so a change to the call sign has to be made in both places.
static_assert(sizeof("sparse-device-hello:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJK") == 68,
              "the device hello carries 67 characters");

// A null time source falls back to the real clock and a null handler to the default one, stored
// under key 0. SetCommandHandler hands the handler this device's pointer while the constructor is
// still running, so a handler must not rely on the set-up that Init does later.
SparseDevice::SparseDevice(uint32_t deviceType, std::shared_ptr<TimeSource> source,
                           std::unique_ptr<ASparseDeviceCommandHandler> handler)
    : ASparseDevice(deviceType), timeSource_(source ? std::move(source) : RealTimeSource()) {
  // One reading serves all four time stamps, so the tick, statistics and hello intervals start
  // from the same instant.
  const int64_t now = timeSource_->NowNs();
  creationTime_ = now;
  lastTickTime_ = now;
  lastStatsTime_ = now;
  lastHelloTime_ = now;
  SetCommandHandler(0, handler ? std::move(handler) : std::make_unique<SparseDeviceCommandHandler>());
  // Both members refer to one sender, built on a raw pointer to this device. The separate
  // ownEventSender_ lets the destructor detach that sender whatever eventSender_ holds by then.
  ownEventSender_ = std::make_shared<RawSparseDeviceEventSender>(this);
  eventSender_ = ownEventSender_;
}

// The order matters. The sender is detached first, because other holders of the shared pointer may
// outlive the device. Uninit still needs the Vek connection for its unregistration message, so
// vek_ is closed after it, and the command handlers, which were given the device and its reply
// pipe, go before that pipe's connection does.
SparseDevice::~SparseDevice() {
  ownEventSender_->Detach();
  // A derived class is already destroyed here, so an override of its own would not run. When
  // Uninit was called before, the state check at its top makes this call return at once.
  SparseDevice::Uninit();
  commandHandlers_.clear();
  vek_.Close();
  eventSender_.reset();
}

const std::string& SparseDevice::GetDeviceName() const { return descriptor_->name; }

// Keeps the rate at 1.0 or more: 0.25 is stored as 1.0, while 1001 is stored unchanged, as there
// is no upper limit.
void SparseDevice::SetUpdateHertz(float hertz) {
  // NaN compares false: it becomes 1.0 as well.
  if (!(hertz >= 1.0f)) hertz = 1.0f;
  // Relaxed order is enough because the number stands alone: no other data is published with it.
  updateHertz_.store(hertz, std::memory_order_relaxed);
}

// Null means either that the key is unknown or that a null handler was stored under it. find is
// used because operator[] would add an empty entry for an unknown key.
ASparseDeviceCommandHandler* SparseDevice::GetCommandHandler(int key) const {
  auto it = commandHandlers_.find(key);
  return it == commandHandlers_.end() ? nullptr : it->second.get();
}

// Replaces and destroys an earlier handler of the same key. Null is accepted and leaves an empty
// entry, which is why the loops over commandHandlers_ test the pointer. The reply pipe is not set
// here but in SetupCommandHandlers, at registration.
void SparseDevice::SetCommandHandler(int key, std::unique_ptr<ASparseDeviceCommandHandler> handler) {
  if (handler) handler->SetDevice(this);
  commandHandlers_[key] = std::move(handler);
}

bool SparseDevice::OnSuspend() {
  suspended_ = true;
  return true;
}

bool SparseDevice::OnResume() {
  suspended_ = false;
  return true;
}

void SparseDevice::TriggerApplicationRefresh() {
  if (owner_ != nullptr) owner_->TriggerRefresh();
}

// Prepares the record and the descriptor, registers through SetupComms, then makes the channels
// the manifest names. On success the device is at least registered; FinishInitialization has to
// follow to announce the channels and reach the initialized state.
bool SparseDevice::Init(const ManifestProcessor::ManifestData& manifestData, SparseDeviceOwner* owner) {
  // A copy from another entry replaces the listeners of the configuration
  // state; the update's re-initialisation passes the member itself.
  if (&manifestData != &manifest_) {
    manifest_ = manifestData;
    configurationListenerInstalled_ = false;
  }
  owner_ = owner;
  // A quit before the device is initialised ends its start-up: nothing but
  // the unregistration goes to the Vek from then on, so the application
  // leaves within its shutdown grace however slowly the Vek answers.
  vek_.SetAbandonCheck([this] { return StartupAbandoned(); });
  // Both ids are cleared and then just one is filled, so a second Init leaves no id of an earlier
  // run behind. With application id 7, a shim gets shimApplicationId 7 and applicationId 0,
  // another device the reverse. Without an owner both stay 0.
  descriptor_->applicationId = 0;
  descriptor_->shimApplicationId = 0;
  if (owner_ != nullptr) {
    const ManifestProcessor::ApplicationData& record = owner_->GetApplicationData();
    applicationName_ = record.applicationName;
    applicationLabel_ = record.applicationLabel;
    noAutoMapping_ = record.disableAutoMapping;
    const uint32_t id = owner_->GetApplicationId();
    if (descriptor_->deviceType == kDeviceTypeShim || manifest_.deviceType == "Shim") {
      descriptor_->shimApplicationId = id;
    } else {
      descriptor_->applicationId = id;
    }
  }
  descriptor_->name = manifest_.deviceName;
  descriptor_->label = manifest_.deviceLabel.empty() ? manifest_.deviceName : manifest_.deviceLabel;
  // The flag keeps a repeated Init with the member record from adding a second listener, which
  // would report each setting change twice.
  if (!configurationListenerInstalled_) {
    manifest_.configurationState.AddChangeListener(
        [this](const std::string& settingName) { NotifyConfigurationChanged(settingName); });
    configurationListenerInstalled_ = true;
  }

  // Registration sends the descriptor, so the name, label and application ids above must be filled
  // in before this call.
  if (!SetupComms()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to setup communication channels");
    valid_ = false;
    return false;
  }
  // A rate of 0 means the manifest gave none, and the rate set earlier stays in force.
  if (manifest_.updateHertz > 0.0f) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Setting update hertz from Device Manifest - %f",
           static_cast<double>(manifest_.updateHertz));
    SetUpdateHertz(manifest_.updateHertz);
  }
  hostIdentity_ = ServerRegistry::Get().identity;
  vek_.SetHostIdentity(hostIdentity_);
  if (!channelFactory_) return false;
  // The factory takes ownership of the descriptors it is given, while manifest_ must keep its own
  // for a later Init, so it gets copies. They go in before any channel is made by name.
  std::vector<std::unique_ptr<ChannelDescriptor>> custom = manifest_.CloneCustomChannels();
  channelFactory_->AddChannelDescriptors(custom);
  // The loops run over copies of the name lists, so they stay valid even if making a channel
  // changes the lists in manifest_.
  const std::vector<std::string> producerNames = manifest_.producerChannels;
  for (const std::string& name : producerNames) MakeProducerChannel(name);
  const std::vector<std::string> observerNames = manifest_.observerChannels;
  for (const std::string& name : observerNames) MakeObserverChannel(name);
  for (auto& entry : commandHandlers_) {
    if (entry.second && entry.second->GetDevice() == nullptr) entry.second->SetDevice(this);
  }
  return true;
}

// Opens the connection, binds the request server, registers, and then wires up handlers, events
// and known channels. A device that is already registered or initialized is left as it is. A
// failure before SetState leaves the state unchanged, so Uninit will not send an unregistration
// for it.
bool SparseDevice::SetupComms() {
  const uint32_t current = GetState();
  if (current == SPARSE_DEVICE_STATE_REGISTERED || current == SPARSE_DEVICE_STATE_INITIALIZED) return true;

  messageManager_ = &ZMQMessageManager::Instance();
  const MessageAddress serverAddress = messageManager_->GetServerAddress();
  QV_LOG(LOG_LEVEL_VERBOSE, "VEK address is %s", serverAddress.ToString().c_str());
  messageContext_ = messageManager_->GetMessageContext(serverAddress);
  const std::string& name = descriptor_->name;
  if (!vek_.Open(messageContext_, name)) return false;
  // The request server comes before the registration because the registration message is built
  // with it.
  requestServer_ = vek_.BindRequestServer(name);
  if (requestServer_ == nullptr) return false;
  // An id from an earlier registration (before a prune) is no longer the
  // Vek's.
  deviceId_ = 0;
  if (!SendRegisterDeviceMessage()) {
    // A quit refused the steps after the Vek's answer: the Vek knows the
    // device all the same, so it is told that it is gone.
    if (deviceId_ != 0 && StartupAbandoned()) {
      // The state is not yet REGISTERED at this point, so Uninit would skip the unregistration; it
      // has to be sent here.
      vek_.Unregister(deviceId_, name, kAbandonedUnregisterTimeoutMs);
      deviceId_ = 0;
    }
    return false;
  }
  SetState(SPARSE_DEVICE_STATE_REGISTERED);
  SetupCommandHandlers();

  if (!eventDispatcher_) eventDispatcher_ = std::make_unique<EventDispatcher>(messageContext_);
  RegisterEventHandler(vek::DeviceUnregisteredEvent().GetTypeName(),
                       [this](AMessage* message) { return OnDeviceUnregisteredEvent(message); });
  RegisterEventHandler(vek::ServerStoppingEvent().GetTypeName(),
                       [this](AMessage* message) { return OnServerStopping(message); });
  if (!channelFactory_) {
    channelFactory_ =
        std::make_unique<ChannelFactory>(messageContext_, vek_.GetDataEventSender(), vek_.GetDataEventListener());
  }
  // The result is not used: a failed listing leaves the factory without the Vek's channels but
  // does not undo the registration.
  UpdateKnownChannels();
  return true;
}

bool SparseDevice::SendRegisterDeviceMessage() {
  // The Vek's statistics switch is taken once it gave an id, even when a
  // later step fails.
  bool automaticStats = IsAutomaticStatsEnabled();
  // A quit (a signal, say) while the device waits for the Vek's listener
  // ends that wait at once, so the application can unregister and leave.
  SparseDeviceOwner* owner = owner_;
  const VekConnection::SubscriberWait wait{*timeSource_,
                                           [owner] { return owner != nullptr && owner->IsQuitRequested(); }};
  // deviceId_ and automaticStats are passed by reference and filled from the answer.
  // automaticStats starts with the current setting, so storing it back changes nothing when no
  // answer came.
  const bool registered = vek_.Register(*descriptor_, requestServer_, deviceId_, automaticStats, wait);
  automaticStatsEnabled_.store(automaticStats, std::memory_order_relaxed);
  return registered;
}

// Turns the Vek's channel list into descriptors and hands them to the factory. On a failed request
// the factory keeps what it had.
bool SparseDevice::UpdateKnownChannels() {
  if (!channelFactory_) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to update known channels, channel factory is null");
    return false;
  }
  vek::GetChannelInfos::Reply reply;
  if (!vek_.GetChannelInfos(&reply)) return false;
  std::vector<std::unique_ptr<ChannelDescriptor>> descriptors;
  descriptors.reserve(static_cast<size_t>(reply.channel_infos_size()));
  for (const vek::ChannelInfo& info : reply.channel_infos()) {
    descriptors.push_back(std::make_unique<ChannelDescriptor>(info));
  }
  channelFactory_->AddChannelDescriptors(descriptors);
  return true;
}

// Runs on every registration, because SetupComms binds the request server anew and the handlers
// must reply through the current one. All handlers enter their commands in the same commandTypes_.
void SparseDevice::SetupCommandHandlers() {
  for (auto& entry : commandHandlers_) {
    if (!entry.second) continue;
    entry.second->SetReplyPipe(requestServer_);
    entry.second->RegisterHandlers(commandTypes_);
  }
}

// The dispatcher is tied to messageContext_ when it is made, so SetupComms sets the context before
// it registers its event handlers.
void SparseDevice::RegisterEventHandler(const std::string& typeName, EventHandler handler) {
  if (!eventDispatcher_) eventDispatcher_ = std::make_unique<EventDispatcher>(messageContext_);
  eventDispatcher_->RegisterHandler(typeName, std::make_shared<EventHandler>(std::move(handler)));
}

// The second half of start-up, after Init. The command line's switch overrides the manifest: with
// noAutoMapping_ set, automap is false even if the manifest asks for it. A failed channel
// registration leaves the state at REGISTERED; a failed report does not change the result.
bool SparseDevice::FinishInitialization() {
  const bool automap = noAutoMapping_ ? false : manifest_.automapProducerChannels;
  if (!SendRegisterDeviceChannelsMessage(automap)) return false;
  SetState(SPARSE_DEVICE_STATE_INITIALIZED);
  SendReportInitialized();
  return true;
}

bool SparseDevice::SendRegisterDeviceChannelsMessage(bool automap) {
  QV_LOG(LOG_LEVEL_VERBOSE, "channel registration device id %d", static_cast<int>(deviceId_));
  vek::RegisterSparseDeviceChannels request;
  request.set_device_id(static_cast<int32_t>(deviceId_));
  request.set_automap_producer_channels(automap);
  // The reply carries bare ids matched by position, so this list fixes the order: producers first,
  // then observers. With two producers and one observer, the third id belongs to the observer.
  std::vector<Channel*> sent;
  sent.reserve(producers_.size() + observers_.size());
  for (auto& entry : producers_) sent.push_back(entry.second.get());
  for (auto& entry : observers_) sent.push_back(entry.second.get());
  AMessagePipeEventSender* sender = vek_.GetDataEventSender();
  for (Channel* channel : sent) {
    channel->FillChannelDescription(request.add_channels());
    // The sender takes subscriptions to this channel's events from now on.
    if (sender != nullptr) sender->Publishes(channel->GetName());
  }
  vek::RegisterSparseDeviceChannels::Reply reply;
  if (!SendServerRequest(request, &reply, vek_.RequestTimeoutMs())) return false;
  const size_t ids = static_cast<size_t>(reply.channel_ids_size());
  if (ids < sent.size()) {
    QV_LOG(LOG_LEVEL_ERROR, "channel registration returned %d ids for %d channels", static_cast<int>(ids),
           static_cast<int>(sent.size()));
  }
  // A short reply is logged but is no failure: with 3 channels and 2 ids, the third channel keeps
  // the id it had. Surplus ids are ignored.
  for (size_t i = 0; i < sent.size() && i < ids; ++i) {
    sent[i]->SetChannelId(static_cast<uint32_t>(reply.channel_ids(static_cast<int>(i))));
  }
  return true;
}

bool SparseDevice::SendReportInitialized() {
  vek::ReportSparseDeviceInitialized request;
  request.set_device_id(static_cast<int32_t>(deviceId_));
  vek::ReportSparseDeviceInitialized::Reply reply;
  const bool sent = SendServerRequest(request, &reply, vek_.RequestTimeoutMs());
  // Set whether or not the request succeeded. From then on StartupAbandoned leaves the decision
  // for an initialized device to its owner.
  initializationReported_ = true;
  return sent;
}

bool SparseDevice::OnDeviceUnregisteredEvent(AMessage* message) {
  vek::DeviceUnregisteredEvent event;
  AMessagePipeEventListener* listener = vek_.GetServerEventListener();
  AMessageContext* context = listener != nullptr ? listener->GetContext() : nullptr;
  if (context == nullptr || !context->DecodeMessage(message, &event)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to decode device unregistered message.");
    return false;
  }
  // Three cases: another device's name goes to OnDeviceUnregistered, this name with the current id
  // marks the device as pruned, and this name with a different id is ignored. A device registered
  // anew as id 8 is thus not pruned by a late event about id 7.
  if (event.device() != descriptor_->name) {
    OnDeviceUnregistered(event.device());
  } else if (event.device_id() == deviceId_) {
    // In this state Uninit sends no unregistration, and SetupComms registers the device again
    // instead of returning early.
    SetState(SPARSE_DEVICE_STATE_PRUNED);
  }
  return true;
}

// The arrival of the event is enough, so the message is not decoded. The flag limits the log line
// to the first event, while the stop and quit requests are repeated each time.
bool SparseDevice::OnServerStopping(AMessage* /*message*/) {
  if (!serverStopping_.load(std::memory_order_acquire)) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_VERBOSE, "(%s) Vek stopping", manifest_.deviceName.c_str());
    // Stored before the stop is requested, so that the Uninit that follows sees the flag and uses
    // the short timeout for a stopping Vek.
    serverStopping_.store(true, std::memory_order_release);
  }
  stopRequested_.store(true, std::memory_order_release);
  if (owner_ != nullptr) {
    owner_->RequestQuitApplication();
    owner_->TriggerRefresh();
  }
  return true;
}

// False without an owner or a quit. After a quit it is true until the device is both initialized
// and reported; then the owner's own start-up decides. A pruned device that is registering again
// when the quit comes therefore counts as abandoned too.
bool SparseDevice::StartupAbandoned() const {
  if (owner_ == nullptr || !owner_->IsQuitRequested()) return false;
  // A device whose channel registration was answered just after the quit
  // is initialised but has not said so: its report is not sent either.
  return GetState() != SPARSE_DEVICE_STATE_INITIALIZED || !IsInitializationReported() ||
         owner_->IsStartupAbandoned();
}

// Does not stop anything itself: it raises the flag and wakes the owner, whose loop does the
// stopping. The flag comes first so that the woken loop finds it set.
void SparseDevice::RequestStop(bool quitApplication) {
  stopRequested_.store(true, std::memory_order_release);
  if (owner_ == nullptr) return;
  if (quitApplication) owner_->RequestQuitApplication();
  owner_->TriggerRefresh();
}

// May be called repeatedly: once the state is UNINITIALIZED it returns at once. A pruned device
// skips the messages to the Vek but still goes through the clean-up.
void SparseDevice::Uninit() {
  QV_LOG(LOG_LEVEL_VERBOSE, "SparseDevice::Uninitialize: %s", descriptor_ ? descriptor_->name.c_str() : "???");
  const uint32_t current = GetState();
  if (current == SPARSE_DEVICE_STATE_UNINITIALIZED) return;
  if (current == SPARSE_DEVICE_STATE_REGISTERED || current == SPARSE_DEVICE_STATE_INITIALIZED) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Sparse Device Uninitialization. Sending Unregistration message.");
    // Read once so that the statistics and the choice of timeout follow the same answer.
    // Statistics go out only on the ordinary path; a stopping Vek or an abandoned start-up gets
    // just the unregistration, with its own timeout and no error on failure.
    const bool stopping = serverStopping_.load(std::memory_order_acquire);
    if (!stopping && !StartupAbandoned()) ConditionallySendStatsUpdate();
    if (stopping) {
      vek_.Unregister(deviceId_, descriptor_->name, kStoppingUnregisterTimeoutMs);
    } else if (StartupAbandoned()) {
      vek_.Unregister(deviceId_, descriptor_->name, kAbandonedUnregisterTimeoutMs);
    } else if (!vek_.Unregister(deviceId_, descriptor_->name, vek_.RequestTimeoutMs())) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to unregister sparse device from Vek");
    }
  } else {
    QV_LOG(LOG_LEVEL_VERBOSE, "Sparse Device Uninitialization. Skipping Unregistration step.");
  }
  // The factory holds raw pointers to the data pipes of vek_, so it must be gone before the
  // destructor closes the connection.
  channelFactory_.reset();
  eventDispatcher_.reset();
  if (AMessagePipeEventListener* listener = vek_.GetServerEventListener()) {
    // With the dispatcher gone, the events still queued are read and dropped, so they cannot reach
    // a later set-up.
    while (listener->ReceiveNext(0, nullptr)) {
    }
  }
  ClearChannels();
  UpdateObservers();
  // The state changes last, after the channels are cleared.
  SetState(SPARSE_DEVICE_STATE_UNINITIALIZED);
  QV_LOG(LOG_LEVEL_VERBOSE, "Sparse Device has been uninitialized.");
}

}  // namespace qv
