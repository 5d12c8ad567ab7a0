/*
 * Answers requests about named shared-memory blocks and lets a test look into the same blocks. A
 * request comes in as a type name and a payload: Answer() takes the lock, AnswerUnlocked() picks a
 * branch by type name, decodes the payload, reads or changes the entry in blocks_ and encodes a
 * reply or an error. AddBlock() makes its entry with the same helper as a create request, so both
 * follow one naming scheme. The helpers ending in Unlocked expect the caller to hold mutex_, which
 * is not recursive, so they must not call a member that locks it.
 */
#include "sharedmemoryservice.h"

#include <cstring>

#include "sharedmemorymanager.pb.h"
#include "vek.pb.h"
#include "vekrequests.pb.h"

namespace qv {
namespace standins {
namespace {

Reply ErrorReply(const std::string& text) { return VekErrorReply(text); }

template <typename M>
std::string TypeOf() {
  return M::default_instance().GetTypeName();
}

}  // namespace

// Has to name the same types as the branches of AnswerUnlocked(): VekStandIn::AnswerNormally()
// asks here first, so a type added only there would never be routed to this service.
bool SharedMemoryService::Handles(const std::string& type) {
  return type == TypeOf<vek::CreateServerSharedMemory>() || type == TypeOf<vek::FindServerSharedMemory>() ||
         type == TypeOf<vek::ResizeServerSharedMemory>() || type == TypeOf<vek::DeleteServerSharedMemory>() ||
         type == TypeOf<vek::GetPortableSharedMemoryConfiguration>() ||
         type == TypeOf<vek::SetPortableSharedMemoryConfiguration>() ||
         type == TypeOf<vek::ClearPortableSharedMemoryConfiguration>();
}

// Fills the entry for `id` in place and then creates its three objects; mutex_ must be held. On
// failure the entry is erased again, so a block that can be found has had all three created.
bool SharedMemoryService::MakeBlockUnlocked(const std::string& id, uint64_t size, bool resizable) {
  Block& block = blocks_[id];
  // The number is used up even when creation fails below, so names are not reused: if block 2
  // fails, the next one is "standin3".
  block.number = ++blockCount_;
  const std::string stem = "standin" + std::to_string(block.number);
  // allocations starts at 0, so the first block's first memory is "standin1.memory.1" and its
  // first resize moves on to "standin1.memory.2".
  block.memoryName = stem + ".memory." + std::to_string(++block.allocations);
  block.generationName = stem + ".generation";
  block.mutexName = stem + ".mutex";
  block.size = size;
  block.resizable = resizable;
  // Resizable memory is made as FILE here and again in the resize branch, so the kind stays the
  // same across resizes.
  block.memory = SharedMemory::Make(block.memoryName, size, resizable ? SharedMemory::FILE : SharedMemory::PAGEFILE);
  // Eight bytes hold the one uint64_t that Counter() and SetCounter() copy.
  block.counter = SharedMemory::Make(block.generationName, 8, SharedMemory::PAGEFILE);
  block.mutex = std::make_unique<SharedMutex>(block.mutexName);
  const bool made = block.memory->Create() && block.counter->Create() && block.mutex->Create();
  if (!made) blocks_.erase(id);
  return made;
}

const SharedMemoryService::Block* SharedMemoryService::FindUnlocked(const std::string& id) const {
  const auto found = blocks_.find(id);
  return found == blocks_.end() ? nullptr : &found->second;
}

// Does not refuse an id that is already present, unlike a create request: its names, objects and
// size are replaced. `portable` is copied, so the caller keeps its own object; null leaves the
// entry's configuration as it is.
bool SharedMemoryService::AddBlock(const std::string& id, uint64_t size, bool resizable,
                                   const vek::PortableSharedMemoryConfiguration* portable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!MakeBlockUnlocked(id, size, resizable)) return false;
  if (portable != nullptr) blocks_[id].portable = *portable;
  return true;
}

// Holds the lock for the whole request, so a lookup and the change based on it cannot be split by
// another thread.
Reply SharedMemoryService::Answer(const std::string& type, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AnswerUnlocked(type, payload);
}

Reply SharedMemoryService::AnswerUnlocked(const std::string& type, const std::string& payload) {
  // Read once, so that a ReportSizeAs() from another thread cannot fall between the test and the
  // use. With 4096 set, a block of 1024 bytes is reported as 4096; with 0 it is reported as 1024.
  const uint64_t reportedSize = reportedSize_;
  auto sizeToReport = [reportedSize](uint64_t size) { return reportedSize != 0 ? reportedSize : size; };

  if (type == TypeOf<vek::CreateServerSharedMemory>()) {
    vek::CreateServerSharedMemory create;
    if (!create.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    if (FindUnlocked(create.server_memory_id()) != nullptr && !existingCreateGetsReply_) {
      return ErrorReply("shared memory " + create.server_memory_id() + " exists");
    }
    // An existing id gets here only when existing creates are answered with a reply. Nothing is
    // made then, and the requested size and resizable flag are ignored in favour of the block's
    // own.
    if (FindUnlocked(create.server_memory_id()) == nullptr &&
        !MakeBlockUnlocked(create.server_memory_id(), create.size(), create.resizable())) {
      return ErrorReply("could not make shared memory " + create.server_memory_id());
    }
    // Not null: the block either existed or was just made, and the lock has been held since.
    const Block& block = *FindUnlocked(create.server_memory_id());
    vek::CreateServerSharedMemory::Reply reply;
    reply.set_memory_name(block.memoryName);
    reply.set_generation_name(block.generationName);
    reply.set_mutex_name(block.mutexName);
    reply.set_size(sizeToReport(block.size));
    reply.set_resizable(block.resizable);
    return Encode(reply);
  }
  // An unknown id is a normal answer here, with found false, size 0 and no names, whereas resize
  // and the portable requests answer it with an error.
  if (type == TypeOf<vek::FindServerSharedMemory>()) {
    vek::FindServerSharedMemory find;
    if (!find.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    vek::FindServerSharedMemory::Reply reply;
    const Block* block = FindUnlocked(find.server_memory_id());
    reply.set_found(block != nullptr);
    reply.set_memory_name(block ? block->memoryName : "");
    reply.set_generation_name(block ? block->generationName : "");
    reply.set_mutex_name(block ? block->mutexName : "");
    reply.set_size(block ? sizeToReport(block->size) : 0);
    reply.set_resizable(block ? block->resizable : false);
    // A found block reports either its configuration or not_portable; a missing one sets neither.
    if (block != nullptr && block->portable) {
      reply.mutable_portable_configuration()->CopyFrom(*block->portable);
    } else if (block != nullptr) {
      reply.set_not_portable(true);
    }
    return Encode(reply);
  }
  if (type == TypeOf<vek::ResizeServerSharedMemory>()) {
    vek::ResizeServerSharedMemory resize;
    if (!resize.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    auto found = blocks_.find(resize.server_memory_id());
    if (found == blocks_.end()) return ErrorReply("unknown shared memory " + resize.server_memory_id());
    Block& block = found->second;
    if (!block.resizable) return ErrorReply("shared memory " + resize.server_memory_id() + " is not resizable");
    // A new memory object under a new name; counter and mutex stay.
    const std::string name =
        "standin" + std::to_string(block.number) + ".memory." + std::to_string(++block.allocations);
    // The new memory is created before the old one is closed, so a failure leaves the block usable
    // under its old name and size. The allocation number is spent all the same: after a failed
    // ".memory.2" the next try is ".memory.3". The old contents are not copied over.
    auto memory = SharedMemory::Make(name, resize.size(), SharedMemory::FILE);
    if (!memory->Create()) return ErrorReply("could not resize " + resize.server_memory_id());
    block.memory->Close();
    block.memory = memory;
    block.memoryName = name;
    block.size = resize.size();
    vek::ResizeServerSharedMemory::Reply reply;
    reply.set_memory_name(block.memoryName);
    reply.set_generation_name(block.generationName);
    reply.set_mutex_name(block.mutexName);
    // The real size; the ReportSizeAs() override is not applied to resizes.
    reply.set_size(block.size);
    return Encode(reply);
  }
  // Succeeds for an unknown id too, since blocks_ is not consulted. As the entry stays, a later
  // create for the same id counts as a create of an existing block.
  if (type == TypeOf<vek::DeleteServerSharedMemory>()) {
    vek::DeleteServerSharedMemory remove;
    if (!remove.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    return Encode(vek::DeleteServerSharedMemory::Reply());
  }
  if (type == TypeOf<vek::GetPortableSharedMemoryConfiguration>()) {
    vek::GetPortableSharedMemoryConfiguration get;
    if (!get.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    const Block* block = FindUnlocked(get.server_memory_id());
    if (block == nullptr) return ErrorReply("unknown shared memory " + get.server_memory_id());
    // A block without a configuration is told apart from an unknown one: NotPortable is a message
    // of its own, not an error.
    if (!block->portable) return Encode(vek::GetPortableSharedMemoryConfiguration::NotPortable());
    vek::GetPortableSharedMemoryConfiguration::Reply reply;
    reply.mutable_configuration()->CopyFrom(*block->portable);
    return Encode(reply);
  }
  if (type == TypeOf<vek::SetPortableSharedMemoryConfiguration>()) {
    vek::SetPortableSharedMemoryConfiguration set;
    if (!set.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    auto found = blocks_.find(set.server_memory_id());
    if (found == blocks_.end()) return ErrorReply("unknown shared memory " + set.server_memory_id());
    // Replaces the whole configuration; nothing is merged with an earlier one.
    found->second.portable = set.configuration();
    return Encode(vek::SetPortableSharedMemoryConfiguration::Reply());
  }
  if (type == TypeOf<vek::ClearPortableSharedMemoryConfiguration>()) {
    vek::ClearPortableSharedMemoryConfiguration clear;
    if (!clear.ParseFromString(payload)) return ErrorReply("cannot decode " + type);
    auto found = blocks_.find(clear.server_memory_id());
    if (found == blocks_.end()) return ErrorReply("unknown shared memory " + clear.server_memory_id());
    // Clearing a block that has no configuration succeeds as well.
    found->second.portable.reset();
    return Encode(vek::ClearPortableSharedMemoryConfiguration::Reply());
  }
  return ErrorReply("vek stand-in: unsupported request " + type);
}

bool SharedMemoryService::HasBlock(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindUnlocked(id) != nullptr;
}

// The name changes with each successful resize, so ask again afterwards. An unknown id gives an
// empty name, here and in the two getters below.
std::string SharedMemoryService::MemoryName(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->memoryName : "";
}

std::string SharedMemoryService::GenerationName(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->generationName : "";
}

std::string SharedMemoryService::MutexName(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->mutexName : "";
}

// The block's real size, even while ReportSizeAs() makes replies say something else; 0 for an
// unknown id.
uint64_t SharedMemoryService::Size(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block ? block->size : 0;
}

bool SharedMemoryService::IsPortable(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  return block != nullptr && block->portable.has_value();
}

// Gives 0 for an unknown id and for a failed attach as well as for a counter at 0; use HasBlock()
// to tell the first case apart.
uint64_t SharedMemoryService::Counter(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  uint64_t value = 0;
  if (block == nullptr) return value;
  if (const void* view = block->counter->Attach(SharedMemory::Read)) {
    std::memcpy(&value, view, sizeof value);
    block->counter->Detach();
  }
  return value;
}

// Does nothing, without a sign to the caller, when the id is unknown or the counter cannot be
// attached.
void SharedMemoryService::SetCounter(const std::string& id, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  if (block == nullptr) return;
  if (void* view = block->counter->Attach(SharedMemory::ReadWrite)) {
    std::memcpy(view, &value, sizeof value);
    block->counter->Detach();
  }
}

std::string SharedMemoryService::Contents(const std::string& id, size_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Block* block = FindUnlocked(id);
  std::string bytes;
  // Asking for too much gives nothing instead of a shortened result: of a 16-byte block, 16 bytes
  // can be read, while 17 returns an empty string. A failed attach looks the same to the caller.
  if (block == nullptr || count > block->size) return bytes;
  if (const void* view = block->memory->Attach(SharedMemory::Read)) {
    bytes.assign(static_cast<const char*>(view), count);
    block->memory->Detach();
  }
  return bytes;
}

}  // namespace standins
}  // namespace qv
