// ASparseDeviceCommandHandler: the base of every command handler, the code
// that answers the requests other processes send to a device's request
// server.
//
// A handler keeps a table from request type name (the full protobuf type
// name, "qv.sd.GetDeviceConfiguration") to a callable taking the request
// envelope. RegisterHandlers fills that table and the device's
// commandTypes map (type name -> handler key; every handler of this system
// uses key 0); HandleCommand dispatches one envelope through the table.
//
// The contract every handler follows:
//   - a handler is a member function bool(AMessage*); it never deletes the
//     envelope (the device's ProcessMessages does, whatever the result);
//   - it decodes the request itself (the standard handlers through the reply
//     pipe's context, derived ones through messageContext_); a field that
//     does not parse keeps its default;
//   - it sends exactly one answer on replyPipe_: the request's Reply, or an
//     error (MessageUtils::SendError / SendErrorAndLog), without a time
//     limit unless it says otherwise, and returns whether that send
//     succeeded. False tells the device no answer went out; the device then
//     sends "failed to process message: command type: <type>".
//
// A derived handler's RegisterHandlers calls its base's first (returning
// false when that fails), then adds its own types. RegisterHandler binds a
// member function pointer, so a virtual member dispatches through the
// object's virtual table: a derived class overrides it without registering
// the type again.
//
// Order of calls by the device: construction, SetDevice, then at every
// communication set-up SetReplyPipe(requestServer) and RegisterHandlers
// (which overwrite the same entries), then HandleCommand per request. The
// device owns its handlers and deletes them with itself.
//
// Threads: everything runs on the device's thread; `handlers_` is written by
// RegisterHandlers before requests are processed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipe.h"

namespace qv {

class SparseDevice;

class ASparseDeviceCommandHandler {
 public:
  using CommandTypes = std::unordered_map<std::string, int>;
  using Handler = std::function<bool(AMessage*)>;

  // messageContext_ := the context of the Vek's address
  // (ZMQMessageManager::Instance(), made on first use).
  ASparseDeviceCommandHandler();
  // messageContext_ := `context` (tests, or a handler that knows it).
  explicit ASparseDeviceCommandHandler(AMessageContext* context);
  virtual ~ASparseDeviceCommandHandler();
  ASparseDeviceCommandHandler(const ASparseDeviceCommandHandler&) = delete;
  ASparseDeviceCommandHandler& operator=(const ASparseDeviceCommandHandler&) = delete;

  // Stores the device the handler serves (not owned). A derived handler
  // that needs its concrete device overrides this and calls the base.
  virtual void SetDevice(SparseDevice* device);
  // Registers the handler's request types into `handlers_` and
  // `commandTypes` (key 0). The device does not read the result.
  virtual bool RegisterHandlers(CommandTypes& commandTypes) = 0;
  // Does nothing; nothing calls it.
  virtual void ExtensionHook() {}

  // Calls the handler of the envelope's type name and returns its result.
  // A type without a handler is answered with qv.vek.Error "Received command
  // [ <type> ] with no associated handler." (logged at level 1); the result
  // is then whether that answer was sent.
  bool HandleCommand(AMessage* message);
  void SetReplyPipe(AMessagePipeRequestReply* pipe) { replyPipe_ = pipe; }
  // Answers qv.vek.Error "Command [ <type> ] is not implemented." without
  // logging; the result of the send.
  bool NotImplemented(const std::string& typeName);

  SparseDevice* GetDevice() const { return device_; }
  AMessagePipeRequestReply* GetReplyPipe() const { return replyPipe_; }
  AMessageContext* GetMessageContext() const { return messageContext_; }
  const std::map<std::string, Handler>& GetHandlers() const { return handlers_; }

 protected:
  // Registers `member` of `self` for requests of type Request (the type name
  // taken from a default instance): commandTypes[name] := 0 and
  // handlers_[name] := the bound member (a later registration of the same
  // name replaces the callable).
  template <typename Request, typename Self>
  void RegisterHandler(CommandTypes& commandTypes, Self* self, bool (Self::*member)(AMessage*)) {
    const std::string name = Request().GetTypeName();
    commandTypes[name] = 0;
    handlers_[name] = [self, member](AMessage* message) { return (self->*member)(message); };
  }
  // The same with an explicit type name and callable.
  void RegisterHandler(CommandTypes& commandTypes, const std::string& typeName, Handler handler) {
    commandTypes[typeName] = 0;
    handlers_[typeName] = std::move(handler);
  }

  std::map<std::string, Handler> handlers_;
  AMessageContext* messageContext_ = nullptr;     // not owned
  AMessagePipeRequestReply* replyPipe_ = nullptr;  // not owned: the device's request server
  SparseDevice* device_ = nullptr;                 // not owned
};

}  // namespace qv

