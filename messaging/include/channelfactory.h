// ChannelFactory: a device's channel descriptors, and the channels made
// from them.
//
// A device owns one factory, made with its message context, data-event
// sender pipe and data-event listener pipe (not owned; either pipe may be
// null). The factory keeps every descriptor the device knows, by channel
// name, owns them and deletes them with itself. It builds, for a descriptor
// and a role, a producer (role 0, given the sender pipe) or an observer
// (role 1, on the listener pipe) of the class that serves the descriptor's
// channel type. New channels belong to the caller; they point to their
// descriptor, so none may use it once the factory is gone.
//
// Which classes serve which channel type is recorded once per process in
// ChannelFactory::Registrar: a channel type name bound to a channel creator
// and a data creator (which decodes a received channel message of that type
// into a new holder). The first factory of the process registers the 25
// channel types of the system (channeltypelist.h), exactly once and only
// when nothing was registered before it; the registry lasts until the
// process ends.
//
// A factory is used by its device's thread. The registrar may be read and
// written from any thread; it hands out copies of its creators.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipe.h"
#include "channel.h"
#include "channeldata.h"
#include "channeldescriptor.h"
#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "logger.h"
#include "sharedbufferchannels.h"

namespace qv {

// The producer and observer classes of data event T with holder D: the
// plain templates, or the shared-buffer channels for the shared-buffer
// event.
template <typename T, typename D>
struct ChannelClasses {
  using Producer = ChannelProducerTemplate<T, D>;
  using Observer = ChannelObserverTemplate<T, D>;
};
template <typename D>
struct ChannelClasses<ch::SharedBufferChannelDataUpdatedEvent, D> {
  using Producer = SharedBufferChannelProducerTemplate<ch::SharedBufferChannelDataUpdatedEvent, D>;
  using Observer = SharedBufferChannelObserverTemplate<ch::SharedBufferChannelDataUpdatedEvent, D>;
};

class ChannelFactory {
 public:
  using ChannelCreator =
      std::function<std::unique_ptr<Channel>(ChannelFactory* factory, ChannelDescriptor* descriptor, ch::ChannelRole role)>;
  using DataCreator = std::function<std::unique_ptr<IData>(AMessageContext* context, AChannelMessage* message)>;

  class Registrar {
   public:
    // The one registrar of the process, made on first use.
    static Registrar& Instance();

    // Binds `channelType` to `createChannel` (replacing an earlier channel
    // creator of that name) and appends `createData` (also when the name was
    // registered before).
    void Register(ChannelCreator createChannel, DataCreator createData, const std::string& channelType);
    // A copy of the channel creator of `channelType`; empty when none.
    ChannelCreator GetChannelCreator(const std::string& channelType) const;
    // A copy of the data creators, in registration order.
    std::vector<DataCreator> GetRegistrations() const;
    // The channel type name of every registration, in registration order.
    std::vector<std::string> GetRegisteredNames() const;
    // How many channel types have a channel creator.
    size_t CountChannelCreators() const;

   private:
    Registrar() = default;

    mutable std::mutex mutex_;
    std::map<std::string, ChannelCreator> channelCreators_;
    std::vector<DataCreator> dataCreators_;
    std::vector<std::string> registeredNames_;
  };

  ChannelFactory(AMessageContext* context, AMessagePipeEventSender* senderPipe,
                 AMessagePipeEventListener* listenerPipe);
  ~ChannelFactory();
  ChannelFactory(const ChannelFactory&) = delete;
  ChannelFactory& operator=(const ChannelFactory&) = delete;

  // Takes every descriptor of the vector: new names are kept, a name the
  // factory holds already keeps its descriptor and the offered one is deleted
  // (unless it is the held object itself). The vector is left empty.
  void AddChannelDescriptors(std::vector<ChannelDescriptor*>& descriptors);
  void AddChannelDescriptors(std::vector<std::unique_ptr<ChannelDescriptor>>& descriptors);
  // The descriptor held under `name`, made first (label "undefined",
  // not resizable, user visible) when there is none; an existing one is
  // returned unchanged. Never null; the factory keeps ownership.
  ChannelDescriptor* CreateChannelDescriptor(const std::string& name, const std::string& channelType,
                                             const std::string& defaultProducer);
  // The descriptor held under `name`, or null.
  ChannelDescriptor* FindChannelDescriptor(const std::string& name) const;
  const std::map<std::string, std::unique_ptr<ChannelDescriptor>>& GetChannelDescriptors() const {
    return descriptors_;
  }

  // A new channel for the held descriptor of `name`; null (logged) when the
  // factory holds none.
  std::unique_ptr<Channel> CreateChannel(const std::string& name, ch::ChannelRole role);
  // A new channel for `descriptor` (held or not; it is not adopted); null,
  // after a log line, without the pipe the role needs, for a channel type
  // that is not registered or for a role other than producer and observer.
  std::unique_ptr<Channel> CreateChannel(ChannelDescriptor* descriptor, ch::ChannelRole role);
  // A new holder for a received channel message of any registered type, or
  // null (nothing logged).
  std::unique_ptr<IData> CreateDataFromMessage(AChannelMessage* message);

  AMessageContext* GetContext() const { return context_; }
  AMessagePipeEventSender* GetSenderPipe() const { return senderPipe_; }
  AMessagePipeEventListener* GetListenerPipe() const { return listenerPipe_; }

  // The channel creator of data event T with holder D.
  template <typename T, typename D>
  static std::unique_ptr<Channel> CreateChannelOfType(ChannelFactory* factory, ChannelDescriptor* descriptor,
                                                      ch::ChannelRole role) {
    switch (role) {
      case ch::CHANNEL_ROLE_PRODUCER: {
        auto producer = std::make_unique<typename ChannelClasses<T, D>::Producer>(factory->context_, descriptor);
        producer->SetSenderPipe(factory->senderPipe_);
        return producer;
      }
      case ch::CHANNEL_ROLE_OBSERVER:
        return std::make_unique<typename ChannelClasses<T, D>::Observer>(factory->context_, factory->listenerPipe_,
                                                                         descriptor);
      default:
        QV_LOG(LOG_LEVEL_ERROR, "Failed to create channel for %s - invalid channel role", descriptor->name.c_str());
        return nullptr;
    }
  }

  // The data creator of data event T with holder D: a holder when the
  // message is a T whose payload decodes, else null.
  template <typename T, typename D>
  static std::unique_ptr<IData> CreateDataOfType(AMessageContext* context, AChannelMessage* message) {
    T value;
    if (context == nullptr || !context->DecodeMessage(message, &value)) return nullptr;
    return std::make_unique<D>(std::move(value));
  }

  // Registers data event T with holder D under D's channel type name.
  template <typename T, typename D>
  static void RegisterChannelType() {
    Registrar::Instance().Register(&CreateChannelOfType<T, D>, &CreateDataOfType<T, D>, D::TypeName());
  }

 private:
  // The 25 channel types, in registration order.
  static void RegisterChannelTypes();

  std::map<std::string, std::unique_ptr<ChannelDescriptor>> descriptors_;
  AMessageContext* context_;                 // not owned
  AMessagePipeEventSender* senderPipe_;      // not owned, may be null
  AMessagePipeEventListener* listenerPipe_;  // not owned, may be null
};

}  // namespace qv
