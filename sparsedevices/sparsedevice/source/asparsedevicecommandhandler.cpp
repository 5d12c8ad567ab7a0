/*
 * Routes a command message to the handler stored under its type name, and sends an error through
 * replyPipe_ when there is none. The default constructor takes its message context from the shared
 * ZMQ manager, the other one from its caller.
 */
#include "asparsedevicecommandhandler.h"

#include "messageutils.h"
#include "zmqmessagemanager.h"

namespace qv {

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
  AMessageManager& manager = ZMQMessageManager::Instance();
  messageContext_ = manager.GetMessageContext(manager.GetServerAddress());
}

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler(AMessageContext* context) : messageContext_(context) {}

ASparseDeviceCommandHandler::~ASparseDeviceCommandHandler() = default;

void ASparseDeviceCommandHandler::SetDevice(SparseDevice* deviceIn) { device_ = deviceIn; }

bool ASparseDeviceCommandHandler::HandleCommand(AMessage* message) {
  if (message == nullptr) return false;
  const std::string& type = message->GetTypeName();
  auto it = handlers_.find(type);
  // An entry with an empty handler counts as missing and gets the same error reply.
  if (it != handlers_.end() && it->second) return it->second(message);
  return MessageUtils::SendErrorAndLog(replyPipe_, "Received command [ " + type + " ] with no associated handler.");
}

bool ASparseDeviceCommandHandler::NotImplemented(const std::string& typeName) {
  return MessageUtils::SendError(replyPipe_, "Command [ " + typeName + " ] is not implemented.");
}

}  // namespace qv
