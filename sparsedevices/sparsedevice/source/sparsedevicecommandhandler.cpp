// Registration, decoding and the lifecycle, update-rate, statistics,
// recording and playback requests of the standard handler. The logging and
// configuration requests are in sparsedeviceconfigurationhandlers.cpp.
#include "sparsedevicecommandhandler.h"

#include <cmath>
#include <memory>

#include <google/protobuf/message_lite.h>

#include "amessagecontext.h"
#include "logger.h"
#include "messageutils.h"
#include "recorder.pb.h"
#include "sparsedevice.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"
#include "zmqmessage.h"

namespace qv {
namespace {

// An unlimited send could hold up OnServerStopping, which runs only after the attempt to reply.
constexpr int64_t kServerStoppingReplyTimeoutMs = 1;
// Compared with a descriptor's channelType by exact match, so another spelling or case would let
// such channels into the AddChannelsEvent.
constexpr const char* kSharedBufferDataType = "Shared Buffer Data";

}  // namespace

// Pairs each request type with the member that serves it. The type given as template argument has
// to be the one that member decodes in its WithRequest call. The result is true whatever happens,
// so a derived class learns nothing from it.
bool SparseDeviceCommandHandler::RegisterHandlers(CommandTypes& types) {
  using H = SparseDeviceCommandHandler;
  RegisterHandler<sd::GetLogParameters>(types, this, &H::OnGetLogParameters);
  RegisterHandler<sd::SetLogParameters>(types, this, &H::OnSetLogParameters);
  RegisterHandler<sd::GetConfigurationPropertyInfo>(types, this, &H::OnGetConfigurationPropertyInfo);
  RegisterHandler<sd::GetDeviceConfiguration>(types, this, &H::OnGetDeviceConfiguration);
  RegisterHandler<sd::SetDeviceConfiguration>(types, this, &H::OnSetDeviceConfiguration);
  RegisterHandler<sd::ResetDeviceConfiguration>(types, this, &H::OnResetDeviceConfiguration);
  RegisterHandler<sd::DeserializeDeviceConfiguration>(types, this, &H::OnDeserializeDeviceConfiguration);
  RegisterHandler<sd::SerializeDeviceConfiguration>(types, this, &H::OnSerializeDeviceConfiguration);
  RegisterHandler<sd::DeserializeMultiDeviceConfiguration>(types, this, &H::OnDeserializeMultiDeviceConfiguration);
  RegisterHandler<sd::SerializeMultiDeviceConfiguration>(types, this, &H::OnSerializeMultiDeviceConfiguration);
  RegisterHandler<sd::SetDeviceMaximumUpdateRate>(types, this, &H::OnSetDeviceMaximumUpdateRate);
  RegisterHandler<sd::GetDeviceMaximumUpdateRate>(types, this, &H::OnGetDeviceMaximumUpdateRate);
  RegisterHandler<sd::NotifyServerStopping>(types, this, &H::OnNotifyServerStopping);
  RegisterHandler<sd::RefreshDevice>(types, this, &H::OnRefreshDevice);
  RegisterHandler<sd::QuitDevice>(types, this, &H::OnQuitDevice);
  RegisterHandler<sd::QuitApplication>(types, this, &H::OnQuitApplication);
  // A pointer to a virtual member calls the most derived override, so a device that really records
  // overrides the method and need not register it again.
  RegisterHandler<sd::StartRecording>(types, this, &H::OnStartRecording);
  RegisterHandler<sd::StopRecording>(types, this, &H::OnStopRecording);
  RegisterHandler<sd::StartPlayback>(types, this, &H::OnStartPlayback);
  RegisterHandler<sd::StopPlayback>(types, this, &H::OnStopPlayback);
  RegisterHandler<sd::RequestStats>(types, this, &H::OnRequestStats);
  RegisterHandler<sd::EnableAutomaticStatsCollection>(types, this, &H::OnEnableAutomaticStatsCollection);
  return true;
}

// Strict decoding tries the context first, then a partial parse of the raw bytes, and answers with
// an error only when both fail. `answered` is written on that last path alone, so the caller must
// initialise it, as WithRequest does.
bool SparseDeviceCommandHandler::DecodeRequest(const AMessage* message, google::protobuf::MessageLite& request,
                                               DecodeMode mode, bool& answered) {
  if (mode == DecodeMode::kLenient) {
    // Without a context the request keeps its default values and is still served.
    if (messageContext_ != nullptr) messageContext_->DecodeMessage(message, &request);
    return true;
  }
  AMessageContext* context = replyPipe_ != nullptr ? replyPipe_->GetContext() : nullptr;
  if (message != nullptr && context != nullptr && context->DecodeMessage(message, &request)) return true;
  // The context takes complete messages only: accept well-formed bytes that
  // merely lack required fields, whose defaults then stand.
  const zmq::message_t* payload = ZMQPayloadOf(message);
  // Protobuf bytes do not carry their message type, so bytes of another request could parse here
  // by chance; comparing the names rules that out. Reading `message` relies on ZMQPayloadOf giving
  // no payload for a null message.
  if (payload != nullptr && message->GetTypeName() == request.GetTypeName()) {
    request.Clear();
    // An empty payload parses successfully too and leaves every field at its default. The cast is
    // there because protobuf takes the size as an int.
    if (request.ParsePartialFromArray(payload->data(), static_cast<int>(payload->size()))) return true;
  }
  // A failed parse can leave some fields filled, so they are dropped. The error then names the
  // type that arrived, which on a mismatch is not the type the handler expected.
  request.Clear();
  const std::string type = message != nullptr ? message->GetTypeName() : request.GetTypeName();
  answered = MessageUtils::SendErrorAndLog(replyPipe_, "failed to decode request: command type: " + type);
  return false;
}

bool SparseDeviceCommandHandler::SendReply(const google::protobuf::MessageLite& reply, int64_t timeoutMs) {
  return MessageUtils::Send(replyPipe_, reply, timeoutMs);
}

bool SparseDeviceCommandHandler::OnSetDeviceMaximumUpdateRate(AMessage* message) {
  return WithRequest<sd::SetDeviceMaximumUpdateRate>(message, kStandardDecoding, [this](const auto& request) {
    float hertz = request.update_hertz();
    // NaN compares false with every number, so a lower limit cannot be relied on to catch it and
    // it is replaced here. Any other value, such as 0.25, is passed on to SetUpdateHertz
    // unchanged.
    if (std::isnan(hertz)) {
      QV_LOG(LOG_LEVEL_WARNING, "Update rate NaN requested for %s, using 1.0", device_->GetDeviceName().c_str());
      hertz = 1.0f;
    }
    // The rate is set before the reply goes out, so it stays in force even if sending fails.
    device_->SetUpdateHertz(hertz);
    return SendReply(sd::SetDeviceMaximumUpdateRate::Reply());
  });
}

bool SparseDeviceCommandHandler::OnGetDeviceMaximumUpdateRate(AMessage* message) {
  return WithRequest<sd::GetDeviceMaximumUpdateRate>(message, kFieldlessDecoding, [this](const auto&) {
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    // Reports the rate the device holds, not the one last asked for: after a request for NaN the
    // client reads 1.0.
    reply.set_update_hertz(device_->GetUpdateHertz());
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnNotifyServerStopping(AMessage* message) {
  return WithRequest<sd::NotifyServerStopping>(message, kFieldlessDecoding, [this](const auto&) {
    // The send result is dropped on purpose: returning false would make the device answer the
    // request itself, and a reply that timed out must not keep the device from hearing that the
    // server stops.
    SendReply(sd::NotifyServerStopping::Reply(), kServerStoppingReplyTimeoutMs);
    device_->OnServerStopping();
    return true;
  });
}

// RefreshDevice, QuitDevice, QuitApplication, StopRecording, StartPlayback,
// StopPlayback and RequestStats read no field of their request: they do not
// decode it, so they serve it whatever its payload bytes.

bool SparseDeviceCommandHandler::OnRefreshDevice(AMessage* /*message*/) {
  // The client is answered before the refresh starts, so it does not wait for the application. The
  // refresh runs even if the reply failed, and the send result is kept for the return value.
  const bool sent = SendReply(sd::RefreshDevice::Reply());
  device_->TriggerApplicationRefresh();
  return sent;
}

bool SparseDeviceCommandHandler::OnQuitDevice(AMessage* /*message*/) {
  const bool sent = SendReply(sd::QuitDevice::Reply());
  // Replying comes before the stop request, so the answer is handed over while the device still
  // runs. False limits the stop to the device.
  device_->RequestStop(false);
  return sent;
}

bool SparseDeviceCommandHandler::OnQuitApplication(AMessage* /*message*/) {
  const bool sent = SendReply(sd::QuitApplication::Reply());
  // True extends the stop to the application, the only difference from OnQuitDevice besides the
  // reply type.
  device_->RequestStop(true);
  return sent;
}

bool SparseDeviceCommandHandler::OnStartRecording(AMessage* message) {
  QV_LOG(LOG_LEVEL_VERBOSE, "OnStartRecording begin");
  const bool sent = WithRequest<sd::StartRecording>(message, kFieldlessDecoding, [this](const auto&) {
    // Without a sent reply no event is built or queued, so a client is not told of channels for a
    // recording it was never told had started.
    if (!SendReply(sd::StartRecording::Reply())) return false;
    sd::AddChannelsEvent event;
    for (const auto& entry : device_->GetProducers()) {
      // A producer entry may be null or lack a descriptor. Its type is then empty, which does not
      // match the excluded type, so the channel is still listed. With "a" null and "b" of type
      // "Shared Buffer Data", the event holds only "a", with an empty type.
      const ChannelDescriptor* descriptor = entry.second ? entry.second->GetDescriptor() : nullptr;
      const std::string type = descriptor != nullptr ? descriptor->channelType : std::string();
      if (type == kSharedBufferDataType) continue;
      sd::RecorderChannelEntry* channel = event.add_channels();
      channel->set_channel_name(entry.first);
      channel->set_channel_type(type);
    }
    // Queued even when no channel was added, so a client gets an event, possibly empty, for each
    // start that was answered.
    device_->QueueSparseDeviceEvent(event);
    return true;
  });
  QV_LOG(LOG_LEVEL_VERBOSE, "OnStartRecording end");
  return sent;
}

bool SparseDeviceCommandHandler::OnStopRecording(AMessage* /*message*/) {
  sd::StopRecording::Reply reply;
  // The default OnStartRecording starts nothing, so false is the truth here. A device that
  // overrides one of the two should override both, or the answers will disagree.
  reply.set_was_recording(false);
  return SendReply(reply);
}

bool SparseDeviceCommandHandler::OnStartPlayback(AMessage* /*message*/) {
  // Acknowledges the request without touching the device.
  return SendReply(sd::StartPlayback::Reply());
}

bool SparseDeviceCommandHandler::OnStopPlayback(AMessage* /*message*/) {
  sd::StopPlayback::Reply reply;
  // Matches the default OnStartPlayback, which leaves nothing playing; override the two together.
  reply.set_was_playing(false);
  return SendReply(reply);
}

bool SparseDeviceCommandHandler::OnRequestStats(AMessage* /*message*/) {
  sd::RequestStats::Reply reply;
  // The statistics are written straight into the reply. mutable_stats() creates the sub-message,
  // so the field is present even if there is nothing to fill in.
  device_->GetStats().FillStatsMessage(*reply.mutable_stats());
  return SendReply(reply);
}

bool SparseDeviceCommandHandler::OnEnableAutomaticStatsCollection(AMessage* message) {
  return WithRequest<sd::EnableAutomaticStatsCollection>(message, kStandardDecoding, [this](const auto& request) {
    // The switch changes before the reply is sent and is not set back if sending fails.
    device_->EnableAutomaticStatsCollection(request.enabled());
    return SendReply(sd::EnableAutomaticStatsCollection::Reply());
  });
}

}  // namespace qv

