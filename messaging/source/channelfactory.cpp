/*
 * Makes typed channels and data holders through creator functions kept in one process-wide
 * registrar. Descriptors, by contrast, belong to each factory and are keyed by name. A channel
 * needs a descriptor, the pipe for its role and a creator registered for its channel type; without
 * one of them the result is null. Received messages take another path: the data creators are tried
 * until one gives a holder. The registrar locks its tables, while the descriptor map takes no lock
 * here.
 */
#include "channelfactory.h"

#include <utility>

#include "channeltypelist.h"

namespace qv {

ChannelFactory::Registrar& ChannelFactory::Registrar::Instance() {
  static Registrar registrar;
  return registrar;
}

void ChannelFactory::Registrar::Register(ChannelCreator createChannel, DataCreator createData,
                                         const std::string& channelType) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated type replaces its channel creator, but the two lists below only grow: registering
    // "Vec3" twice leaves one channel creator, two data creators and two names.
    channelCreators_[channelType] = std::move(createChannel);
    dataCreators_.push_back(std::move(createData));
    registeredNames_.push_back(channelType);
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "ChannelFactory Registrar received registration for %s", channelType.c_str());
}

ChannelFactory::ChannelCreator ChannelFactory::Registrar::GetChannelCreator(const std::string& channelType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = channelCreators_.find(channelType);
  return found == channelCreators_.end() ? ChannelCreator() : found->second;
}

std::vector<ChannelFactory::DataCreator> ChannelFactory::Registrar::GetRegistrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller runs the creators without holding the registrar's lock.
  return dataCreators_;
}

std::vector<std::string> ChannelFactory::Registrar::GetRegisteredNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registeredNames_;
}

size_t ChannelFactory::Registrar::CountChannelCreators() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelCreators_.size();
}

void ChannelFactory::RegisterChannelTypes() {
  ForEachChannelEventType([](auto tag) {
    using T = typename decltype(tag)::type;
    RegisterChannelType<T, ChannelDataHolder<T>>();
  });
}

ChannelFactory::ChannelFactory(AMessageContext* context, AMessagePipeEventSender* senderPipe,
                               AMessagePipeEventListener* listenerPipe)
    : context_(context), senderPipe_(senderPipe), listenerPipe_(listenerPipe) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // The list is added only to an empty registrar: if even one channel type was registered before
    // the first factory is made, nothing is added here.
    if (Registrar::Instance().CountChannelCreators() == 0) RegisterChannelTypes();
  });
}

// The held descriptors go with the factory, so a channel that outlives it must not be asked for
// its name.
ChannelFactory::~ChannelFactory() = default;

void ChannelFactory::AddChannelDescriptors(std::vector<ChannelDescriptor*>& descriptors) {
  for (ChannelDescriptor* descriptor : descriptors) {
    if (descriptor == nullptr) continue;
    const auto held = descriptors_.find(descriptor->name);
    if (held != descriptors_.end()) {
      QV_LOG(LOG_LEVEL_VERBOSE,
             "Attempting to add channel descriptor for channel %s which already exists - ignoring this descriptor",
             descriptor->name.c_str());
      // The factory takes over what it is given, so a second descriptor of a held name is deleted,
      // after the log has read its name. The held descriptor itself, passed in again, must
      // survive.
      if (held->second.get() != descriptor) delete descriptor;
      continue;
    }
    QV_LOG(LOG_LEVEL_VERBOSE, "Adding channel descriptor for channel %s to the ChannelFactory",
           descriptor->name.c_str());
    descriptors_.emplace(descriptor->name, std::unique_ptr<ChannelDescriptor>(descriptor));
  }
  descriptors.clear();
}

void ChannelFactory::AddChannelDescriptors(std::vector<std::unique_ptr<ChannelDescriptor>>& descriptors) {
  std::vector<ChannelDescriptor*> given;
  // Reserving first means push_back cannot throw after a release, which would leak the descriptor.
  given.reserve(descriptors.size());
  for (std::unique_ptr<ChannelDescriptor>& descriptor : descriptors) given.push_back(descriptor.release());
  descriptors.clear();
  AddChannelDescriptors(given);
}

ChannelDescriptor* ChannelFactory::CreateChannelDescriptor(const std::string& name, const std::string& channelType,
                                                           const std::string& defaultProducer) {
  // The name alone decides: a held descriptor comes back unchanged even when its channel type or
  // producer differs from those asked for.
  if (ChannelDescriptor* held = FindChannelDescriptor(name)) return held;
  auto descriptor = std::make_unique<ChannelDescriptor>(name, ChannelDescriptor::kUndefined, channelType,
                                                        defaultProducer, false, true);
  // Taken before the move below empties the unique_ptr; the factory stays the owner.
  ChannelDescriptor* made = descriptor.get();
  descriptors_.emplace(name, std::move(descriptor));
  QV_LOG(LOG_LEVEL_VERBOSE, "Adding channel descriptor for channel %s to the ChannelFactory", name.c_str());
  return made;
}

ChannelDescriptor* ChannelFactory::FindChannelDescriptor(const std::string& name) const {
  const auto found = descriptors_.find(name);
  return found == descriptors_.end() ? nullptr : found->second.get();
}

std::unique_ptr<Channel> ChannelFactory::CreateChannel(const std::string& name, ch::ChannelRole role) {
  ChannelDescriptor* descriptor = FindChannelDescriptor(name);
  if (descriptor == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create channel for %s - undefined channel descriptor", name.c_str());
    return nullptr;
  }
  return CreateChannel(descriptor, role);
}

std::unique_ptr<Channel> ChannelFactory::CreateChannel(ChannelDescriptor* descriptor, ch::ChannelRole role) {
  if (descriptor == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create channel - %s", "(no descriptor)");
    return nullptr;
  }
  if (role == ch::CHANNEL_ROLE_OBSERVER && listenerPipe_ == nullptr) {
    QV_LOG(LOG_LEVEL_WARNING,
           "Warning: ChannelFactory not configured for Observer production - no listenerPipe available");
    return nullptr;
  }
  if (role == ch::CHANNEL_ROLE_PRODUCER && senderPipe_ == nullptr) {
    QV_LOG(LOG_LEVEL_WARNING, "Warning: ChannelFactory not configured for Producer production - no senderPipe available");
    return nullptr;
  }
  // An unregistered channel type gives an empty function, which must not be called, hence the test
  // on the next line.
  const ChannelCreator creator = Registrar::Instance().GetChannelCreator(descriptor->channelType);
  std::unique_ptr<Channel> channel = creator ? creator(this, descriptor, role) : nullptr;
  if (!channel) QV_LOG(LOG_LEVEL_ERROR, "Failed to create channel - %s", descriptor->name.c_str());
  return channel;
}

std::unique_ptr<IData> ChannelFactory::CreateDataFromMessage(AChannelMessage* message) {
  for (const DataCreator& create : Registrar::Instance().GetRegistrations()) {
    if (!create) continue;
    // The earliest registration that yields a holder wins.
    if (std::unique_ptr<IData> data = create(context_, message)) return data;
  }
  return nullptr;
}

}  // namespace qv
