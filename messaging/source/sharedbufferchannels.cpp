#include "sharedbufferchannels.h"

#include "zmqmessagemanager.h"

namespace qv {

AMessagePipeRequestReply* CreateServerRequestReplyPipe(const std::string& channelName, uint32_t channelId) {
  AMessageManager& manager = ZMQMessageManager::Instance();
  AMessageContext* context = manager.GetMessageContext(manager.GetServerAddress());
  if (context == nullptr || context->GetPipeProvider() == nullptr) return nullptr;
  return context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(),
                                                           channelName + std::to_string(channelId));
}

}  // namespace qv
