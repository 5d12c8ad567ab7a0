#include "zmqmessagemanager.h"

#include "logger.h"
#include "serverregistry.h"
#include "zmqmessagepipeprovider.h"

namespace qv {

ZMQMessageManager& ZMQMessageManager::Instance() {
  static ZMQMessageManager* const instance = new ZMQMessageManager();
  return *instance;
}

ZMQMessageManager::ZMQMessageManager() {
  contexts_.max_load_factor(1.0f);
  contexts_.rehash(8);
}

MessageAddress ZMQMessageManager::GetLoopbackAddress() {
  return MessageAddress(MessageAddressType::LOOPBACK, "default");
}

MessageAddress ZMQMessageManager::GetDefaultServerAddress() {
  return MessageAddress(MessageAddressType::SOCKET,
                        "localhost:" + std::to_string(ZMQMessagePipeProvider::DefaultServerPort));
}

MessageAddress ZMQMessageManager::GetNullAddress() { return MessageAddress(); }

MessageAddress ZMQMessageManager::GetServerAddress() {
  const MessageAddress user = ServerRegistry::GetUserServerAddress();
  if (!user.IsNone()) return user;
  std::vector<ServerDescriptor> servers;
  if (!ServerRegistry::Get().GetServers(servers, 5000) || servers.empty()) return GetDefaultServerAddress();
  if (servers.size() > 1) {
    QV_LOG(LOG_LEVEL_WARNING, "More than one VEK is running: set QV_VEK_ADDRESS to select one");
    return GetDefaultServerAddress();
  }
  return servers.front().address;
}

AMessageContext* ZMQMessageManager::FindMessageContext(const MessageAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(address);
  return it == contexts_.end() ? nullptr : it->second.get();
}

AMessageContext* ZMQMessageManager::GetMessageContext(const MessageAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(address);
  if (it != contexts_.end()) return it->second.get();
  if (!zmqContext_) {
    auto context = std::make_unique<zmq::context_t>();
    context->set(zmq::ctxopt::io_threads, ZmqContextIoThreads);
    context->set(zmq::ctxopt::max_sockets, ZmqContextMaxSockets);
    zmqContext_ = std::move(context);
  }
  auto created = std::make_unique<ZMQMessageContext>(address, zmqContext_.get());
  AMessageContext* result = created.get();
  contexts_.emplace(address, std::move(created));
  return result;
}

zmq::context_t* ZMQMessageManager::GetZMQContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return zmqContext_.get();
}

void ZMQMessageManager::Cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shutting the ZeroMQ context down first makes every call still inside a
  // socket of it return (ETERM: its pipe marks itself shut down), so the
  // disposal of the pipes, which waits for those calls, cannot hang. Every
  // socket then closes before the context ends (ending it waits for them).
  if (zmqContext_) zmqContext_->shutdown();
  contexts_.clear();
  if (zmqContext_) zmqContext_->close();
  zmqContext_.reset();
}

}  // namespace qv
