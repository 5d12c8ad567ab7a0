/*
 * Plays the service that hands out shared memory: it creates real memory, counter and mutex
 * objects and answers protobuf requests with their names. Requests reach Answer on the
 * RawRepServer's thread, where they are recorded and checked against scripted faults before
 * AnswerUnlocked dispatches on the message type. A second thread collects modification events from
 * a subscriber socket. Tests look at blocks, requests and events from their own thread, so one
 * mutex guards these, and the functions ending in Unlocked expect it to be held.
 */
#include "sharedmemoryaccessor_standin.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "vek.pb.h"
#include "vekrequests.pb.h"

namespace qv {
namespace testing {
namespace {

constexpr int64_t kRegistryTimeoutMs = 5000;

// The type name travels in a frame of its own because serialized protobuf does not say which
// message it is.
Frames Reply(const google::protobuf::MessageLite& message) {
  return RawRepServer::Reply(message.GetTypeName(), message.SerializeAsString());
}

// A refusal is an ordinary reply of another type, so the client gets an answer at once instead of
// running into its timeout.
Frames ErrorReply(const std::string& text) {
  vek::Error error;
  error.set_message(text);
  return Reply(error);
}

template <typename M>
bool Parse(const std::string& payload, M& message) {
  return message.ParseFromString(payload);
}

// Built from the same inputs for registering and for removing, so both calls pass an equal
// descriptor. Nothing in this class listens on the heartbeat address.
ServerDescriptor Registration(const MessageAddress& address, const MessageAddress& events) {
  ServerDescriptor server;
  server.name = "shared memory stand-in";
  server.address = address;
  server.pid = static_cast<uint32_t>(::getpid());
  server.heartbeatAddress = MessageAddress(MessageAddressType::SOCKET, "localhost:1");
  server.memoryEventAddress = events;
  server.protocol = 1;
  server.minimumProtocol = 1;
  return server;
}

}  // namespace

VekShmStandIn::VekShmStandIn(zmq::context_t& zmq, bool registerServer)
    : eventSocket_(zmq, zmq::socket_type::sub) {
  eventSocket_.set(zmq::sockopt::linger, 0);
  // ZeroMQ matches subscriptions by prefix against the first frame, so publishers have to put the
  // event's type name there.
  eventSocket_.set(zmq::sockopt::subscribe, vek::SharedMemoryModifiedEvent::default_instance().GetTypeName());
  // Here the subscriber binds and the publishers connect, so the event address is known before any
  // publisher exists.
  eventSocket_.bind("tcp://127.0.0.1:*");
  const int eventPort = EndpointPort(eventSocket_.get(zmq::sockopt::last_endpoint));
  eventAddress_ = MessageAddress(MessageAddressType::SOCKET, "localhost:" + std::to_string(eventPort));
  // From here on the socket belongs to this thread, as a ZeroMQ socket must not be used by two
  // threads at once. That is why the port was read before.
  eventThread_ = std::thread([this] { ListenForEvents(); });

  server_ = std::make_unique<RawRepServer>(zmq, [this](const Frames& request, int) { return Answer(request); });
  address_ = MessageAddress(MessageAddressType::SOCKET, "localhost:" + std::to_string(server_->Port()));
  // Registration comes last, when both addresses are known and requests are already being
  // answered. If it fails, registered_ stays false and the destructor has nothing to remove.
  if (registerServer) {
    registered_ = ServerRegistry::Get().RegisterServer(Registration(address_, eventAddress_), kRegistryTimeoutMs);
  }
}

VekShmStandIn::~VekShmStandIn() {
  // The registry entry goes first so that nobody is sent to a server that is closing. Resetting
  // the server then joins its thread, which still uses the blocks, and the event thread follows
  // within one poll.
  if (registered_) ServerRegistry::Get().RemoveServer(Registration(address_, eventAddress_), kRegistryTimeoutMs);
  server_.reset();
  stop_ = true;
  eventThread_.join();
}

void VekShmStandIn::ListenForEvents() {
  while (!stop_) {
    Frames frames;
    // The 10 ms limit lets the loop notice stop_. An event is exactly two frames, type name and
    // payload; anything else is dropped and never counted.
    if (!RecvFrames(eventSocket_, frames, 10) || frames.size() != 2) continue;
    vek::SharedMemoryModifiedEvent event;
    if (!event.ParseFromString(frames[1])) continue;
    // Taken only after the receive, so waiting for an event does not hold up answers.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
}

// The first block gets "standin1.memory.1", "standin1.generation" and "standin1.mutex". A failed
// attempt still uses up its number, so the next block does not meet names left half made.
bool VekShmStandIn::MakeBlockUnlocked(const std::string& id, uint64_t size, bool resizable) {
  Block& block = blocks_[id];
  block.number = ++blockCount_;
  const std::string stem = "standin" + std::to_string(block.number);
  block.memoryName = stem + ".memory." + std::to_string(++block.allocations);
  block.generationName = stem + ".generation";
  block.mutexName = stem + ".mutex";
  block.size = size;
  block.resizable = resizable;
  block.memory = SharedMemory::Make(block.memoryName, size, resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE);
  // Eight bytes hold the one uint64_t that Counter and SetCounter copy.
  block.counter = SharedMemory::Make(block.generationName, 8, SharedMemory::PAGEFILE);
  block.mutex = std::make_unique<SharedMutex>(block.mutexName);
  const bool made = block.memory->Create() && block.counter->Create() && block.mutex->Create();
  // Drops the entry again so that lookups cannot find a block with some of its objects missing.
  if (!made) blocks_.erase(id);
  return made;
}

// The pointer leads into the map, so it is good only while the caller holds the lock and the entry
// is not erased.
const VekShmStandIn::Block* VekShmStandIn::FindUnlocked(const std::string& id) const {
  const auto found = blocks_.find(id);
  return found == blocks_.end() ? nullptr : &found->second;
}

bool VekShmStandIn::AddBlock(const std::string& id, uint64_t size, bool resizable,
                             const vek::PortableSharedMemoryConfiguration* portable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!MakeBlockUnlocked(id, size, resizable)) return false;
  // Set under the same lock as the creation, so no request can see the block without its
  // configuration.
  if (portable != nullptr) blocks_[id].portable = *portable;
  return true;
}

std::optional<Frames> VekShmStandIn::Answer(const Frames& request) {
  // [sender identity][type][payload]
  if (request.size() != 3) return ErrorReply("malformed request");
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the fault check, so requests that are answered wrongly or not at all show up
  // as well.
  requests_.push_back({request[1], request[2]});
  const auto fault = faults_.find(request[1]);
  if (fault != faults_.end()) {
    switch (fault->second.first) {
      case Fault::NoAnswer:
        // The server sends nothing for an empty optional, so the client has to run into its own
        // timeout.
        return std::nullopt;
      case Fault::WrongType:
        return RawRepServer::Reply("qv.vek.Ping.Reply", "");
      case Fault::Error:
        return ErrorReply(fault->second.second);
      case Fault::None:
        break;
    }
  }
  // Reached only without a fault: a create request that meets one makes no block.
  return AnswerUnlocked(request[1], request[2]);
}

std::optional<Frames> VekShmStandIn::AnswerUnlocked(const std::string& type, const std::string& payload) {
  const uint64_t reportedSize = reportedSize_;
  // Zero means no override. With reportedSize_ at 10, a block of 64 bytes is reported as 10 in
  // create and find replies, while resize replies give the real size.
  auto sizeToReport = [reportedSize](uint64_t size) { return reportedSize != 0 ? reportedSize : size; };

  if (type == vek::CreateServerSharedMemory::default_instance().GetTypeName()) {
    vek::CreateServerSharedMemory create;
    if (!Parse(payload, create)) return ErrorReply("bad CreateServerSharedMemory");
    // With existingCreateGetsReply_ set, a repeated create is answered with the block already
    // there, including its own size and not the requested one.
    if (FindUnlocked(create.server_memory_id()) != nullptr && !existingCreateGetsReply_) {
      return ErrorReply("shared memory " + create.server_memory_id() + " exists");
    }
    if (FindUnlocked(create.server_memory_id()) == nullptr &&
        !MakeBlockUnlocked(create.server_memory_id(), create.size(), create.resizable())) {
      return ErrorReply("could not make shared memory " + create.server_memory_id());
    }
    // Cannot be null: the block either existed or was just made, and the lock is still held.
    const Block& block = *FindUnlocked(create.server_memory_id());
    vek::CreateServerSharedMemory::Reply reply;
    reply.set_memory_name(block.memoryName);
    reply.set_generation_name(block.generationName);
    reply.set_mutex_name(block.mutexName);
    reply.set_size(sizeToReport(block.size));
    reply.set_resizable(block.resizable);
    return Reply(reply);
  }
  if (type == vek::FindServerSharedMemory::default_instance().GetTypeName()) {
    vek::FindServerSharedMemory find;
    if (!Parse(payload, find)) return ErrorReply("bad FindServerSharedMemory");
    vek::FindServerSharedMemory::Reply reply;
    const Block* block = FindUnlocked(find.server_memory_id());
    // An unknown id is a normal reply with found false and empty fields here, whereas resize and
    // the configuration requests answer it with an error.
    reply.set_found(block != nullptr);
    reply.set_memory_name(block ? block->memoryName : "");
    reply.set_generation_name(block ? block->generationName : "");
    reply.set_mutex_name(block ? block->mutexName : "");
    reply.set_size(block ? sizeToReport(block->size) : 0);
    reply.set_resizable(block ? block->resizable : false);
    // Three outcomes: a configuration, the explicit not-portable mark, or neither of them when the
    // block is unknown.
    if (block != nullptr && block->portable) {
      reply.mutable_portable_configuration()->CopyFrom(*block->portable);
    } else if (block != nullptr) {
      reply.set_not_portable(true);
    }
    return Reply(reply);
  }
  if (type == vek::ResizeServerSharedMemory::default_instance().GetTypeName()) {
    vek::ResizeServerSharedMemory resize;
    if (!Parse(payload, resize)) return ErrorReply("bad ResizeServerSharedMemory");
    auto found = blocks_.find(resize.server_memory_id());
    if (found == blocks_.end()) return ErrorReply("unknown shared memory " + resize.server_memory_id());
    Block& block = found->second;
    if (!block.resizable) return ErrorReply("shared memory " + resize.server_memory_id() + " is not resizable");
    // A new memory object under a new name; counter and mutex stay.
    const std::string name = "standin" + std::to_string(block.number) + ".memory." +
                             std::to_string(++block.allocations);
    auto memory = SharedMemory::Make(name, resize.size(), SharedMemory::FILE);
    // The new memory is created before the old is closed, so a failure leaves the block as it was.
    // After the first resize "standin1.memory.1" has become "standin1.memory.2"; the old contents
    // are not copied here.
    if (!memory->Create()) return ErrorReply("could not resize " + resize.server_memory_id());
    block.memory->Close();
    block.memory = memory;
    block.memoryName = name;
    block.size = resize.size();
    vek::ResizeServerSharedMemory::Reply reply;
    reply.set_memory_name(block.memoryName);
    reply.set_generation_name(block.generationName);
    reply.set_mutex_name(block.mutexName);
    reply.set_size(block.size);
    return Reply(reply);
  }
  if (type == vek::GetPortableSharedMemoryConfiguration::default_instance().GetTypeName()) {
    vek::GetPortableSharedMemoryConfiguration get;
    if (!Parse(payload, get)) return ErrorReply("bad GetPortableSharedMemoryConfiguration");
    const Block* block = FindUnlocked(get.server_memory_id());
    if (block == nullptr) return ErrorReply("unknown shared memory " + get.server_memory_id());
    // A known block without a configuration gets a reply type of its own, so the client can tell
    // it from an unknown id.
    if (!block->portable) return Reply(vek::GetPortableSharedMemoryConfiguration::NotPortable());
    vek::GetPortableSharedMemoryConfiguration::Reply reply;
    reply.mutable_configuration()->CopyFrom(*block->portable);
    return Reply(reply);
  }
  if (type == vek::SetPortableSharedMemoryConfiguration::default_instance().GetTypeName()) {
    vek::SetPortableSharedMemoryConfiguration set;
    if (!Parse(payload, set)) return ErrorReply("bad SetPortableSharedMemoryConfiguration");
    auto found = blocks_.find(set.server_memory_id());
    if (found == blocks_.end()) return ErrorReply("unknown shared memory " + set.server_memory_id());
    // Replaces any earlier configuration as a whole.
    found->second.portable = set.configuration();
    return Reply(vek::SetPortableSharedMemoryConfiguration::Reply());
  }
  if (type == vek::ClearPortableSharedMemoryConfiguration::default_instance().GetTypeName()) {
    vek::ClearPortableSharedMemoryConfiguration clear;
    if (!Parse(payload, clear)) return ErrorReply("bad ClearPortableSharedMemoryConfiguration");
    auto found = blocks_.find(clear.server_memory_id());
    if (found == blocks_.end()) return ErrorReply("unknown shared memory " + clear.server_memory_id());
    // Clearing a block that has no configuration succeeds too, since resetting an empty optional
    // does nothing.
    found->second.portable.reset();
    return Reply(vek::ClearPortableSharedMemoryConfiguration::Reply());
  }
  return ErrorReply("unsupported request " + type);
}

bool VekShmStandIn::HasBlock(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindUnlocked(id) != nullptr;
}

// Each resize changes the name, so fetch it again afterwards; the generation and mutex names stay.
std::string VekShmStandIn::MemoryName(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->memoryName : "";
}

std::string VekShmStandIn::GenerationName(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->generationName : "";
}

std::string VekShmStandIn::MutexName(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->mutexName : "";
}

uint64_t VekShmStandIn::Size(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  // The block's real size, whatever reportedSize_ makes the replies say.
  return block ? block->size : 0;
}

bool VekShmStandIn::IsPortable(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block != nullptr && block->portable.has_value();
}

uint64_t VekShmStandIn::Counter(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  uint64_t value = 0;
  if (block == nullptr) return value;
  // Zero can also mean an unknown id or a failed attach. The value is copied out before Detach
  // ends the view.
  if (const void* view = block->counter->Attach(SharedMemory::Read)) {
    std::memcpy(&value, view, sizeof value);
    block->counter->Detach();
  }
  return value;
}

// Writes straight into the shared counter without taking the block's shared mutex. An unknown id
// is silently ignored.
void VekShmStandIn::SetCounter(const std::string& id, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  if (block == nullptr) return;
  if (void* view = block->counter->Attach(SharedMemory::ReadWrite)) {
    std::memcpy(view, &value, sizeof value);
    block->counter->Detach();
  }
}

// `count` is not checked against the block's size, so the caller has to stay within it.
std::string VekShmStandIn::Contents(const std::string& id, size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  std::string bytes;
  if (block == nullptr) return bytes;
  if (const void* view = block->memory->Attach(SharedMemory::Read)) {
    // Assigning with a length keeps zero bytes, where a plain C string would end at the first one.
    bytes.assign(static_cast<const char*>(view), count);
    block->memory->Detach();
  }
  return bytes;
}

// There is one fault per request type, and it applies to every such request until it is replaced
// or set to None.
void VekShmStandIn::SetFault(const std::string& requestType, Fault fault, const std::string& errorText) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault == Fault::None) {
    faults_.erase(requestType);
  } else {
    faults_[requestType] = {fault, errorText};
  }
}

std::vector<VekShmStandIn::Request> VekShmStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the test can go through it while the server thread keeps adding.
  return requests_;
}

std::vector<std::string> VekShmStandIn::RequestTypes() const {
  std::vector<std::string> types;
  // Requests() takes the lock itself; std::mutex is not recursive, so this method must not hold
  // it.
  for (const Request& request : Requests()) types.push_back(request.type);
  return types;
}

bool VekShmStandIn::WaitForRequests(size_t count, int timeoutMs) const {
  // The count is the RawRepServer's, taken before Answer runs, so it includes requests that Answer
  // rejects for their number of frames.
  return server_->WaitForRequests(count, timeoutMs);
}

std::vector<vek::SharedMemoryModifiedEvent> VekShmStandIn::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool VekShmStandIn::WaitForEvents(size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Events() locks just for the copy, which leaves ListenForEvents free to add events during the
    // sleep.
    if (Events().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Call this before the events that matter: one already stored ends the wait at once, and a success
// clears the whole list.
bool VekShmStandIn::SyncEvents(const std::function<void()>& probe, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    // Repeated because a publisher drops what it sends before the subscription has reached it.
    // Each round gives the probe 5 ms to arrive.
    probe();
    arrived = WaitForEvents(1, 5);
  }
  if (arrived) {
    // Let the probes still in flight land, then forget them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  return arrived;
}

}  // namespace testing
}  // namespace qv
