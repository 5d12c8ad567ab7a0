// Sending and receiving protobuf messages through pipes.
//
// MessageUtils joins the pipes (which move envelopes) and the message
// context of each pipe (which encodes and decodes): it owns every envelope
// it touches, deletes it on every path, and logs every failure. Protobuf
// messages stay the caller's: they are only read (send) or filled
// (receive).
//
// Timeouts are milliseconds as the pipes take them (0: no wait,
// InfiniteTimeout: no poll limit). `timedOut` may be null; Send, SendEvent
// and SendReceive clear it on entry, the receive functions leave that to
// the pipe. An exchange with SendReceive may take up to twice the timeout
// (once to send, once to receive), and a peer may always answer with the
// generic error reply qv.vek.Error {message}. SendReceive holds the pipe's
// exchange mutex from its send to the end of its receive, so threads that
// share a request pipe take turns by whole exchanges and each gets its own
// reply.
//
//   qv::vek::RegisterSparseDevice request = ...;
//   qv::vek::RegisterSparseDevice::Reply reply;
//   if (!MessageUtils::SendReceive(pipe, request, &reply, 15000)) { ... }
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "amessagepipe.h"
#include "logger.h"
#include "vek.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace qv {

class MessageUtils {
 public:
  using MessageLite = google::protobuf::MessageLite;

  // Encodes `message` into a fresh envelope of the writer and sends it.
  static bool Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs,
                   bool* timedOut = nullptr);
  // Sends `message` as an event of the given channel (name, then id).
  static bool SendEvent(AMessagePipeEventSender* sender, uint32_t channelId, const std::string& channelName,
                        const MessageLite& message, int64_t timeoutMs, bool* timedOut = nullptr);
  // As SendEvent, through an envelope of the sender that the caller keeps
  // and reuses from send to send (MessageUtils neither owns nor deletes
  // it); `typeName` is the message's full type name. False for a null
  // envelope.
  static bool SendEventIn(AMessagePipeEventSender* sender, AChannelMessage* envelope, uint32_t channelId,
                          const std::string& channelName, const std::string& typeName,
                          const MessageLite& message, int64_t timeoutMs, bool* timedOut = nullptr);
  // Receives the next message and decodes it into `message`; anything else
  // is logged as unexpected (with the text of a qv.vek.Error) and dropped.
  static bool Receive(AMessageReader* reader, MessageLite* message, int64_t timeoutMs,
                      bool* timedOut = nullptr);
  // As Receive, decoding into the first candidate whose type matches; the
  // filled candidate is the one that IsInitialized().
  static bool ReceiveOneOf(AMessageReader* reader, MessageLite* first, MessageLite* second,
                           int64_t timeoutMs, bool* timedOut = nullptr);
  static bool ReceiveOneOf(AMessageReader* reader, MessageLite* first, MessageLite* second,
                           MessageLite* third, int64_t timeoutMs, bool* timedOut = nullptr);
  // As ReceiveOneOf with three candidates, telling in `status` what the
  // receive came to (AMessageReader::ReceiveStatus): kMessage also when
  // what came matched no candidate (logged, false).
  static bool ReceiveOneOfWithStatus(AMessageReader* reader, MessageLite* first, MessageLite* second,
                                     MessageLite* third, int64_t timeoutMs, AMessageReader::ReceiveStatus* status);
  // Logs the text of `message` when it is a qv.vek.Error, then drops it.
  // Always false.
  static bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, std::unique_ptr<AMessage> message);

  // One request/reply exchange: true when `reply` was filled. A qv.vek.Error
  // answer is logged ("got protocol error from <request>: <text>") and
  // gives false, leaving `reply` untouched.
  template <typename Request, typename Reply>
  static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply* reply,
                          int64_t timeoutMs, bool* timedOut = nullptr) {
    MessageLite* candidates[] = {reply};
    return Exchange(pipe, request, candidates, 1, timeoutMs, timedOut);
  }
  // As above with two acceptable replies: true when either was filled. When
  // `alternative` is itself a qv.vek.Error, an error answer fills it and
  // counts as success.
  template <typename Request, typename Reply, typename Alternative>
  static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply* reply,
                          Alternative* alternative, int64_t timeoutMs, bool* timedOut = nullptr) {
    MessageLite* candidates[] = {reply, alternative};
    return Exchange(pipe, request, candidates, 2, timeoutMs, timedOut);
  }

  // Answers a request with an error message E {message = text}, without a
  // poll limit: qv.vek.Error by default, or a request's own nested Error
  // (any message whose one required field 1 is the string `message`).
  template <typename E = vek::Error>
  static bool SendError(AMessagePipeRequestReply* pipe, const std::string& text) {
    E error;
    error.set_message(text);
    return Send(pipe, error, InfiniteTimeout);
  }
  // As SendError, after logging the text verbatim at level 1.
  template <typename E = vek::Error>
  static bool SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text) {
    QV_LOG(LOG_LEVEL_ERROR, "%s", text.c_str());
    return SendError<E>(pipe, text);
  }

 private:
  static bool Exchange(AMessagePipeRequestReply* pipe, const MessageLite& request,
                       MessageLite* const* replies, int count, int64_t timeoutMs, bool* timedOut);
  static bool ReceiveCandidates(AMessageReader* reader, MessageLite* const* candidates, int count,
                                int64_t timeoutMs, bool* timedOut);
  // Decodes `envelope` (null: false, nothing logged) into the first
  // matching candidate; anything else is logged and dropped.
  static bool DecodeCandidates(AMessageReader* reader, std::unique_ptr<AMessage> envelope,
                               MessageLite* const* candidates, int count);
  // Encodes into `envelope` (not owned; false when null) and sends it.
  static bool SendEnvelope(AMessageWriter* writer, AMessage* envelope, const MessageLite& message,
                           int64_t timeoutMs, bool* timedOut);
};

}  // namespace qv
