/*
 * Receives one channel's messages: tracks the hello that marks it connected and passes values
 * through a bounded queue. This base class queues nothing itself; a derived Consume decodes values
 * and hands them to PushData, and the pop methods take them out.
 */
#include "channelobserver.h"

#include <utility>

#include "logger.h"

namespace qv {

const std::string& ChannelObserver::HelloTypeName() { return FullTypeNameOf<ch::HelloDataEvent>(); }

ChannelObserver::ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listenerPipe)
    : listenerPipe_(listenerPipe), context_(context), dataQueue_(ObserverQueueCapacity) {
  role_ = ch::CHANNEL_ROLE_OBSERVER;
  if (listenerPipe_ != nullptr) {
    // Must come before any hello is expected, since a listener receives nothing until its first
    // subscription.
    listenerPipe_->Subscribe(HelloTypeName());
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Observer channel made without a listener pipe: it will receive nothing");
  }
}

ChannelObserver::~ChannelObserver() = default;

bool ChannelObserver::AcceptsType(const std::string& typeName) const { return typeName == HelloTypeName(); }

bool ChannelObserver::Consume(AMessage* message) {
  // The type is compared whole because the prefix subscription also lets longer names through.
  if (message == nullptr || message->GetTypeName() != HelloTypeName()) return false;
  connected_ = true;
  return true;
}

bool ChannelObserver::ConsumeMessages(const std::vector<AMessage*>& messages) {
  // Virtual, so a typed observer's override runs. The result is ignored: one message that is not
  // taken does not stop those after it.
  for (AMessage* message : messages) Consume(message);
  return true;
}

void ChannelObserver::PushData(std::shared_ptr<IData> data) { dataQueue_.PushNewData(std::move(data)); }

std::shared_ptr<IData> ChannelObserver::PopData() { return dataQueue_.Pop(); }

std::shared_ptr<IData> ChannelObserver::PopLatestData() { return dataQueue_.PopLatest(); }

bool ChannelObserver::TakeAllData(std::list<std::shared_ptr<IData>>& values) { return dataQueue_.TakeAll(values); }

void ChannelObserver::ClearData() { dataQueue_.Clear(); }

void ChannelObserver::ResizeDataQueue(uint64_t capacity) { dataQueue_.Resize(capacity); }

void ChannelObserver::RequestInitialDataState() {
  QV_LOG(LOG_LEVEL_WARNING, "ChannelObserver::RequestInitialDataState() Not Implemented");
}

}  // namespace qv
