#include "zmqmessage.h"

#include <sstream>

#include "socketutils.h"

namespace qv {

const char* const kUnsetTypeName = "<unset>";

namespace {

// A per-thread stack of freed envelope blocks of one size. Blocks come from
// and go back to the global heap; a block freed on another thread simply
// joins that thread's stack. Sanitizer builds use the heap directly.
template <typename Envelope>
class BlockCache {
 public:
  static void* Take(std::size_t size) {
#if !defined(__SANITIZE_ADDRESS__)
    if (size == sizeof(Envelope) && !gone_ && instance_.count_ > 0) return instance_.blocks_[--instance_.count_];
#endif
    return ::operator new(size);
  }
  static void Give(void* block, std::size_t size) {
    static_cast<void>(size);
#if !defined(__SANITIZE_ADDRESS__)
    if (size == sizeof(Envelope) && !gone_ && instance_.count_ < kCapacity) {
      instance_.blocks_[instance_.count_++] = block;
      return;
    }
#endif
    ::operator delete(block);
  }

 private:
  static constexpr int kCapacity = 32;
  BlockCache() = default;
  ~BlockCache() {
    gone_ = true;
    while (count_ > 0) ::operator delete(blocks_[--count_]);
  }

  void* blocks_[kCapacity];
  int count_ = 0;
  static thread_local BlockCache instance_;
  static thread_local bool gone_;  // set once this thread's cache is destroyed
};

template <typename Envelope>
thread_local BlockCache<Envelope> BlockCache<Envelope>::instance_;
template <typename Envelope>
thread_local bool BlockCache<Envelope>::gone_ = false;

}  // namespace

void* ZMQMessage::operator new(std::size_t size) { return BlockCache<ZMQMessage>::Take(size); }
void ZMQMessage::operator delete(void* block, std::size_t size) { BlockCache<ZMQMessage>::Give(block, size); }
void* ZMQChannelMessage::operator new(std::size_t size) { return BlockCache<ZMQChannelMessage>::Take(size); }
void ZMQChannelMessage::operator delete(void* block, std::size_t size) {
  BlockCache<ZMQChannelMessage>::Give(block, size);
}

std::ostream& operator<<(std::ostream& os, const AMessage& message) {
  return os << message.ToString();
}

std::string ZMQPayload::DumpPayload() const { return HexDump(payload_.data(), payload_.size()); }

zmq::message_t* ZMQPayloadOf(AMessage* message) {
  return const_cast<zmq::message_t*>(ZMQPayloadOf(static_cast<const AMessage*>(message)));
}

const zmq::message_t* ZMQPayloadOf(const AMessage* message) {
  // The two final envelope classes are the only holders of a payload.
  if (const ZMQChannelMessage* event = AsZMQChannelMessage(message)) return &event->GetPayload();
  if (const ZMQMessage* plain = AsZMQMessage(message)) return &plain->GetPayload();
  return nullptr;
}

ZMQMessage::ZMQMessage() : typeName_(kUnsetTypeName) {}

std::string ZMQMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << typeName_ << ")\n\t" << DumpPayload();
  return out.str();
}

ZMQChannelMessage::ZMQChannelMessage() : typeName_(kUnsetTypeName) {}

std::string ZMQChannelMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << typeName_ << ") -> " << channelName_ << " : "
      << static_cast<int32_t>(channelId_) << "\n\t" << DumpPayload();
  return out.str();
}

}  // namespace qv
