// The logging and configuration requests of the standard handler.
#include <string>
#include <vector>

#include "configurationrequests.h"
#include "logger.h"
#include "logparameters.h"
#include "messageutils.h"
#include "sparsedevice.h"
#include "sparsedevicecommandhandler.h"
#include "sparsedevicerequests.pb.h"

// The trace line of a handler: its own qualified name, at level 5.
#define QV_TRACE_HANDLER(name) QV_LOG(LOG_LEVEL_TRACE, "%s", "SparseDeviceCommandHandler::" name)

namespace qv {
namespace {

// Used by both deserialise handlers. The client gets only this fixed text.
constexpr const char* kManifestParseError = "manifest parse error (see log)";

}  // namespace

bool SparseDeviceCommandHandler::OnGetLogParameters(AMessage* message) {
  return WithRequest<sd::GetLogParameters>(message, kFieldlessDecoding, [this](const auto&) {
    sd::GetLogParameters::Reply reply;
    // Each word becomes its own element, so a log file path with spaces stays one argument and
    // needs no quoting.
    for (const std::string& word : DescribeLogParameters(Logger::Instance())) reply.add_arguments(word);
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnSetLogParameters(AMessage* message) {
  return WithRequest<sd::SetLogParameters>(message, kStandardDecoding, [this](const auto& request) {
    // Copies protobuf's repeated field into the vector that ApplyLogParameters takes, keeping the
    // order, since an option and its value are separate neighbouring words.
    const std::vector<std::string> words(request.arguments().begin(), request.arguments().end());
    std::string errors;
    // On failure the text collected in `errors` becomes the body of the error answer, so exactly
    // one of the two sends runs.
    if (ApplyLogParameters(words, Logger::Instance(), errors)) return SendReply(sd::SetLogParameters::Reply());
    return MessageUtils::SendErrorAndLog(replyPipe_, errors);
  });
}

bool SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo(AMessage* message) {
  QV_TRACE_HANDLER("OnGetConfigurationPropertyInfo");
  return WithRequest<sd::GetConfigurationPropertyInfo>(message, kFieldlessDecoding, [this](const auto&) {
    sd::GetConfigurationPropertyInfo::Reply reply;
    // Filled directly into the reply from the device's configuration state; nothing in the state
    // is meant to change here.
    FillPropertyInfo(device_->GetConfigurationState(), *reply.mutable_info());
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnGetDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnGetDeviceConfiguration");
  return WithRequest<sd::GetDeviceConfiguration>(message, kFieldlessDecoding, [this](const auto&) {
    sd::GetDeviceConfiguration::Reply reply;
    // Gives current values only; the properties and schema that describe them come from
    // OnGetConfigurationPropertyInfo.
    FillSettings(device_->GetConfigurationState(), *reply.mutable_settings());
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnSetDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnSetDeviceConfiguration");
  return WithRequest<sd::SetDeviceConfiguration>(message, kStandardDecoding, [this](const auto& request) {
    std::string error;
    // This handler undoes nothing when a value is refused. If the second of three settings fails,
    // the client gets one error for it, and the first is not rolled back here. A client that needs
    // certainty should read the configuration again.
    if (!ApplySettings(device_->GetConfigurationState(), request.settings(), device_->GetDeviceName(), error)) {
      // Uses the request's own Error type, unlike the logging and manifest handlers, which send
      // the general one; clients can tell a refused setting by the type.
      return MessageUtils::SendErrorAndLog<sd::SetDeviceConfiguration::Error>(replyPipe_, error);
    }
    return SendReply(sd::SetDeviceConfiguration::Reply());
  });
}

bool SparseDeviceCommandHandler::OnResetDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnResetDeviceConfiguration");
  return WithRequest<sd::ResetDeviceConfiguration>(message, kStandardDecoding, [this](const auto& request) {
    // Must stay a reference: on a copy the reset would be lost when the handler returns, and the
    // device would keep its old settings.
    ConfigurationState& state = device_->GetConfigurationState();
    // The cast makes the argument match %u, because a variadic call does not convert a wider size
    // by itself.
    QV_LOG(LOG_LEVEL_VERBOSE, "Before ResetDeviceConfiguration: %u keys",
           static_cast<unsigned>(state.Settings().Size()));
    // Yields no result to check, so the client gets the empty Reply whichever names it sent.
    ResetSettings(state, request.setting_names(), request.hard_reset());
    QV_LOG(LOG_LEVEL_VERBOSE, "After ResetDeviceConfiguration: %u keys",
           static_cast<unsigned>(state.Settings().Size()));
    return SendReply(sd::ResetDeviceConfiguration::Reply());
  });
}

// Only converts text into a reply and never touches the device. To put the settings into effect, a
// client has to send them back in a SetDeviceConfiguration request.
bool SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnDeserializeDeviceConfiguration");
  return WithRequest<sd::DeserializeDeviceConfiguration>(message, kStandardDecoding, [this](const auto& request) {
    sd::DeserializeDeviceConfiguration::Reply reply;
    // A failed read may leave the reply partly filled; it is discarded and only the error goes
    // out.
    if (!ReadConfigurationManifest(request.manifest(), reply)) {
      return MessageUtils::SendErrorAndLog(replyPipe_, kManifestParseError);
    }
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnSerializeDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnSerializeDeviceConfiguration");
  return WithRequest<sd::SerializeDeviceConfiguration>(message, kStandardDecoding, [this](const auto& request) {
    sd::SerializeDeviceConfiguration::Reply reply;
    // Name, label and settings all come from the request, not from this device, so a client can
    // write a manifest for settings that are not in force or belong to another device.
    reply.set_manifest(WriteConfigurationManifest(request.device_name(), request.device_label(), request.settings()));
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnDeserializeMultiDeviceConfiguration");
  return WithRequest<sd::DeserializeMultiDeviceConfiguration>(message, kStandardDecoding, [this](const auto& request) {
    sd::DeserializeMultiDeviceConfiguration::Reply reply;
    // One result covers the whole manifest: on failure no device's part is returned, even if some
    // of it was read.
    if (!ReadMultiConfigurationManifest(request.manifest(), reply)) {
      return MessageUtils::SendErrorAndLog(replyPipe_, kManifestParseError);
    }
    return SendReply(reply);
  });
}

bool SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration(AMessage* message) {
  QV_TRACE_HANDLER("OnSerializeMultiDeviceConfiguration");
  return WithRequest<sd::SerializeMultiDeviceConfiguration>(message, kStandardDecoding, [this](const auto& request) {
    sd::SerializeMultiDeviceConfiguration::Reply reply;
    // Works like the single-device form, with the device entries taken from the request, and
    // leaves this device's own configuration out of it.
    reply.set_manifest(WriteMultiConfigurationManifest(request.devices()));
    return SendReply(reply);
  });
}

}  // namespace qv
