// SparseDeviceCommandHandler: the requests every sparse device answers.
//
// Every device makes one its handler key 0 at construction unless it is
// given another; a device that answers more requests derives from it (its
// RegisterHandlers calls this one first) and may override the four
// recording and playback defaults, which dispatch through the virtual table.
//
// Requests, in registration order, and their answers:
//   qv.sd.GetLogParameters             Reply.arguments: the process logger's
//                                      set-up as logging options, then
//                                      "--logfile" <path> per file handler
//   qv.sd.SetLogParameters             the words applied as logging options
//                                      (logparameters.h); empty Reply, or
//                                      qv.vek.Error with the parse's errors
//   qv.sd.GetConfigurationPropertyInfo Reply.info: properties and schema
//   qv.sd.GetDeviceConfiguration       Reply.settings: every setting
//   qv.sd.SetDeviceConfiguration       settings stored in order; empty Reply,
//                                      or SetDeviceConfiguration.Error at the
//                                      first value its property refuses
//   qv.sd.ResetDeviceConfiguration     soft or hard reset; empty Reply
//   qv.sd.DeserializeDeviceConfiguration       manifest text -> name, label,
//   qv.sd.DeserializeMultiDeviceConfiguration  settings (per device); bad
//                                      text: qv.vek.Error "manifest parse
//                                      error (see log)"
//   qv.sd.SerializeDeviceConfiguration         settings -> manifest text
//   qv.sd.SerializeMultiDeviceConfiguration
//   qv.sd.SetDeviceMaximumUpdateRate   stores max(rate, 1.0) (NaN: 1.0,
//                                      logged); empty Reply
//   qv.sd.GetDeviceMaximumUpdateRate   Reply.update_hertz
//   qv.sd.NotifyServerStopping         empty Reply (1 ms send limit), then
//                                      the device's OnServerStopping;
//                                      always true
//   qv.sd.RefreshDevice                empty Reply, then the application's
//                                      refresh
//   qv.sd.QuitDevice                   empty Reply, then RequestStop(false)
//   qv.sd.QuitApplication              empty Reply, then RequestStop(true)
//   qv.sd.StartRecording (virtual)     empty Reply; once it is sent, a
//                                      queued qv.sd.AddChannelsEvent of the
//                                      producers (name order) except those
//                                      of type "Shared Buffer Data"
//   qv.sd.StopRecording (virtual)      Reply{was_recording false, no files}
//   qv.sd.StartPlayback (virtual)      empty Reply
//   qv.sd.StopPlayback (virtual)       Reply{was_playing false}
//   qv.sd.RequestStats                 Reply.stats: the device's statistics
//                                      (counters, then timers, ascending id)
//   qv.sd.EnableAutomaticStatsCollection  sets the device's switch; empty
//                                      Reply
//
// Every request is answered exactly once. The seven requests whose handler
// reads no field (RefreshDevice, QuitDevice, QuitApplication, StopRecording,
// StartPlayback, StopPlayback, RequestStats) are not decoded and are served
// whatever their payload bytes. For the others, bytes that do not parse are
// answered with qv.vek.Error "failed to decode request: command type:
// <type>" and change nothing (acting on them would, say, set a garbage
// update rate to 1 Hz); a request that parses but lacks required fields is
// served with the defaults of the missing fields. The quit
// requests only set the device's flags: the device and its application stop
// from their own loops. A handler returns whether its answer was sent
// (NotifyServerStopping: always true); the device answers a false itself.
//
// Threads: the device thread, like every command handler. The logging
// requests act on the process-wide logger, serialised across devices by
// LoggingArgumentsMutex().
#pragma once

#include <cstdint>
#include <string>

#include "asparsedevicecommandhandler.h"
#include "timeouts.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace qv {

class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
 public:
  SparseDeviceCommandHandler() = default;
  explicit SparseDeviceCommandHandler(AMessageContext* context) : ASparseDeviceCommandHandler(context) {}
  ~SparseDeviceCommandHandler() override = default;

  bool RegisterHandlers(CommandTypes& commandTypes) override;

  // The defaults for devices that neither record nor play back.
  virtual bool OnStartRecording(AMessage* message);
  virtual bool OnStopRecording(AMessage* message);
  virtual bool OnStartPlayback(AMessage* message);
  virtual bool OnStopPlayback(AMessage* message);

  bool OnGetLogParameters(AMessage* message);
  bool OnSetLogParameters(AMessage* message);
  bool OnGetConfigurationPropertyInfo(AMessage* message);
  bool OnGetDeviceConfiguration(AMessage* message);
  bool OnSetDeviceConfiguration(AMessage* message);
  bool OnResetDeviceConfiguration(AMessage* message);
  bool OnDeserializeDeviceConfiguration(AMessage* message);
  bool OnSerializeDeviceConfiguration(AMessage* message);
  bool OnDeserializeMultiDeviceConfiguration(AMessage* message);
  bool OnSerializeMultiDeviceConfiguration(AMessage* message);
  bool OnSetDeviceMaximumUpdateRate(AMessage* message);
  bool OnGetDeviceMaximumUpdateRate(AMessage* message);
  bool OnNotifyServerStopping(AMessage* message);
  bool OnRefreshDevice(AMessage* message);
  bool OnQuitDevice(AMessage* message);
  bool OnQuitApplication(AMessage* message);
  bool OnRequestStats(AMessage* message);
  bool OnEnableAutomaticStatsCollection(AMessage* message);

 protected:
  // How a handler decodes its requests; each handler class picks one for
  // the requests it adds.
  enum class DecodeMode {
    // Through the reply pipe's context. A payload that parses but lacks
    // required fields still fills the request (their defaults stand). Bytes
    // that do not parse, or a type that does not match, are answered with
    // qv.vek.Error "failed to decode request: command type: <type>" and the
    // request is not served.
    kStrict,
    // Through messageContext, the outcome not acted on: the request is
    // always served, and fields that did not decode count as empty.
    kLenient,
  };
  // The standard requests that read fields are decoded strictly; those
  // that decode but read no field are served whatever their bytes.
  static constexpr DecodeMode kStandardDecoding = DecodeMode::kStrict;
  static constexpr DecodeMode kFieldlessDecoding = DecodeMode::kLenient;

  // Fills `request` from the envelope in `mode`. False (strict only) when
  // the request has been answered with an error instead; `answered` then
  // says whether that answer went out.
  bool DecodeRequest(const AMessage* message, google::protobuf::MessageLite& request, DecodeMode mode,
                     bool& answered);
  // Decodes a Request in `mode` and runs `serve` on it, returning its
  // result; a request refused by the decoding is not served and the result
  // is whether its error answer went out.
  template <typename Request, typename Serve>
  bool WithRequest(AMessage* message, DecodeMode mode, Serve serve) {
    Request request;
    bool answered = false;
    if (!DecodeRequest(message, request, mode, answered)) return answered;
    return serve(request);
  }
  // Sends `reply` on the reply pipe (no time limit unless given).
  bool SendReply(const google::protobuf::MessageLite& reply, int64_t timeoutMs = InfiniteTimeout);
};

}  // namespace qv
