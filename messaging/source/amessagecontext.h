// Message contexts: one per messaging endpoint the process talks to.
//
// A context owns the pipe provider through which every pipe of its endpoint
// is made, and it is the one place where protobuf messages become envelope
// payloads and back: a payload is the standard protobuf encoding of exactly
// one message, and the envelope's type name is that message's full type
// name. Its third duty is waiting on several readers at once.
//
// EncodeMessage and DecodeMessage touch only their arguments and may run on
// any thread. PollReaders is called by the thread that owns the readers; it
// counts itself in flight on each reader and holds the readers' own locks
// while it polls (in rounds of at most 50 ms), so readers that other
// threads also use stay safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "amessage.h"
#include "amessagepipeprovider.h"
#include "messageaddress.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace qv {

class AMessageReader;

// Messages collected by PollReaders, with the reader each came from.
using ReaderMessages = std::vector<std::pair<AMessageReader*, std::unique_ptr<AMessage>>>;

class AMessageContext {
 public:
  virtual ~AMessageContext();

  // Parses the payload into `out` when the envelope's type name equals
  // out->GetTypeName() byte for byte. False (nothing logged) for a null
  // envelope, another type name, or bytes that do not parse into a complete
  // message; a different type name leaves `out` untouched.
  virtual bool DecodeMessage(const AMessage* wire, google::protobuf::MessageLite* out) = 0;
  // Replaces the payload with the encoding of `message`. The type name and
  // channel fields are not touched. False, with an error record, for a null
  // envelope, an incomplete message or one that is too large; the payload
  // is then unchanged.
  virtual bool EncodeMessage(const google::protobuf::MessageLite& message, AMessage* wire) = 0;
  // Waits at most timeoutMs for any reader to have a message, then collects
  // what is already queued on the readers that are ready, at most
  // MaxMessagesPerDrain (10,000) per reader, the rest staying queued for the
  // next call. A message dropped as malformed does not end a reader's
  // drain. `out` is cleared first. Shut-down readers are left out of the
  // poll (with only such readers: true at once, nothing collected), and a
  // reader shut down during the wait ends it within one round (true,
  // nothing collected). False when
  // there is nothing to poll (no readers of this transport), the poll
  // failed, or the transport context ended; true otherwise, also when
  // nothing came. `timedOut` is only ever cleared.
  virtual bool PollReaders(const std::vector<AMessageReader*>& readers, ReaderMessages& out,
                           int64_t timeoutMs, bool* timedOut) = 0;
  // Without waiting, sets ready[i] to false when readers[i] is known to hold
  // nothing, so that a caller can skip receiving from it; true means a
  // receive may find something (null readers, shut-down ones and readers of
  // other transports are always true). It costs one system call for all the
  // readers and allocates nothing. The base version answers true for all.
  virtual void FindReadyReaders(AMessageReader* const* /*readers*/, size_t count, bool* ready) {
    for (size_t i = 0; i < count; ++i) ready[i] = true;
  }

  const MessageAddress& GetAddress() const { return address_; }
  AMessagePipeProvider* GetPipeProvider() const { return pipeProvider_.get(); }

 protected:
  explicit AMessageContext(MessageAddress address) : address_(std::move(address)) {}

  MessageAddress address_;
  std::unique_ptr<AMessagePipeProvider> pipeProvider_;
};

}  // namespace qv
