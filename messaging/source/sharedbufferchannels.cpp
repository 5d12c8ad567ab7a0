#include "sharedbufferchannels.h"

#include <atomic>

#include "zmqmessagemanager.h"

namespace qv {
namespace {

// Numbers the request pipes of shared-buffer channel instances, process-wide
// and never reused, so every instance has a key of its own.
std::atomic<uint64_t> nextChannelPipe{1};

}  // namespace

AMessagePipeRequestReply* CreateServerRequestReplyPipe(const std::string& channelName, uint32_t channelId,
                                                       MessageAddress* contextAddress, std::string* localIdentity) {
  AMessageManager& manager = ZMQMessageManager::Instance();
  AMessageContext* context = manager.GetMessageContext(manager.GetServerAddress());
  if (context == nullptr || context->GetPipeProvider() == nullptr) return nullptr;
  const std::string identity =
      channelName + std::to_string(channelId) + "#" + std::to_string(nextChannelPipe.fetch_add(1));
  AMessagePipeRequestReply* pipe = context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(), identity);
  if (pipe != nullptr) {
    if (contextAddress) *contextAddress = context->GetAddress();
    if (localIdentity) *localIdentity = identity;
  }
  return pipe;
}

ChannelRequestPipe::ChannelRequestPipe(const Channel& channel)
    : pipe_(CreateServerRequestReplyPipe(channel.GetName(), channel.GetChannelId(), &contextAddress_, &identity_)) {}

ChannelRequestPipe::~ChannelRequestPipe() {
  if (pipe_ == nullptr) return;
  // Through the manager and the pipe's key: after a Cleanup of the manager
  // the context (and the pipe) may be gone, and a new pipe may sit where
  // the old one was.
  AMessageContext* context = ZMQMessageManager::Instance().FindMessageContext(contextAddress_);
  if (context != nullptr && context->GetPipeProvider() != nullptr) {
    context->GetPipeProvider()->DisposeRequestReplyClient(contextAddress_, identity_);
  }
}

}  // namespace qv
