#include "asparsedevicecommandhandler.h"

#include "messageutils.h"
#include "zmqmessagemanager.h"

namespace qv {

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
  AMessageManager& manager = ZMQMessageManager::Instance();
  messageContext = manager.GetMessageContext(manager.GetServerAddress());
}

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler(AMessageContext* context) : messageContext(context) {}

ASparseDeviceCommandHandler::~ASparseDeviceCommandHandler() = default;

void ASparseDeviceCommandHandler::SetDevice(SparseDevice* deviceIn) { device = deviceIn; }

bool ASparseDeviceCommandHandler::HandleCommand(AMessage* message) {
  if (message == nullptr) return false;
  const std::string& type = message->GetTypeName();
  auto it = handlers.find(type);
  if (it != handlers.end() && it->second) return it->second(message);
  return MessageUtils::SendErrorAndLog(replyPipe, "Received command [ " + type + " ] with no associated handler.");
}

bool ASparseDeviceCommandHandler::NotImplemented(const std::string& typeName) {
  return MessageUtils::SendError(replyPipe, "Command [ " + typeName + " ] is not implemented.");
}

}  // namespace qv
