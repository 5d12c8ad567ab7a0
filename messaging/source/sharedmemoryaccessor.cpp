/*
 * Opens and guards a block of shared memory whose object names come from the Vek or from the
 * caller. Create, Discover and Resize send a request and pass the names in the reply on to Init,
 * which opens the mutex, the memory and the counter. After that a caller goes through Lock, uses
 * the view, and ends with one of the Unlock forms. The flag locked_ ties these together: it bars
 * replacing the objects while a view is out, and the counter is read or advanced only with the
 * mutex held. The flag portable_ decides whether Lock waits for a generation and whether a write
 * is announced to the Vek.
 */
#include "sharedmemoryaccessor.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "logger.h"
#include "messageaddress.h"
#include "messageutils.h"
#include "serverregistry.h"
#include "sharedbufferchannels.h"
#include "sharedmemorymanager.pb.h"
#include "steadyclock.h"
#include "timeouts.h"
#include "vekrequests.pb.h"

namespace qv {
namespace {

using ull = unsigned long long;

constexpr uint64_t kCounterSize = sizeof(uint64_t);

// Why `name` may not name an OS object, or null when it may.
const char* ObjectNameProblem(const std::string& name) {
  if (name.empty()) return "empty";
  // The limit is inclusive: a name of exactly 200 bytes passes and one of 201 is refused.
  if (name.size() > SharedMemoryAccessor::kMaxObjectNameLength) return "longer than 200 bytes";
  // A std::string may hold a NUL in the middle, but code that takes a C string stops there and
  // would use a shorter name than the one checked.
  if (name.find('\0') != std::string::npos) return "contains NUL";
  if (name.find_first_of("/\\") != std::string::npos) return "contains a path separator";
  // Refused wherever the two dots stand, so "a..b" fails as well.
  if (name.find("..") != std::string::npos) return "contains \"..\"";
  return nullptr;
}

bool IsWritable(SharedMemory::Access access) {
  return access == SharedMemory::ReadWrite || access == SharedMemory::Write;
}

// The milliseconds left until `deadlineNs`, or InfiniteTimeout for no limit.
int64_t RemainingMs(int64_t timeoutMs, int64_t deadlineNs) {
  // The no-limit value is passed on unchanged, so that the callee still recognises it; a bounded
  // call gets only what is left, about 1800 ms when 1200 of 3000 have gone.
  if (timeoutMs == InfiniteTimeout) return InfiniteTimeout;
  return MsUntil(deadlineNs, SteadyClockNs());
}

}  // namespace

SharedMemoryAccessor::SharedMemoryAccessor(AMessagePipeRequestReply* requestReplyPipe,
                                           const std::string& serverMemoryId, bool resizable)
    : requestReplyPipe_(requestReplyPipe), serverMemoryId_(serverMemoryId), resizable_(resizable) {
  if (requestReplyPipe_ != nullptr) FindEventSender();
}

SharedMemoryAccessor::SharedMemoryAccessor(const std::string& serverMemoryId, const std::string& memoryName,
                                           uint64_t size, const std::string& generationName,
                                           const std::string& mutexName, bool resizable)
    : requestReplyPipe_(nullptr), serverMemoryId_(serverMemoryId), resizable_(resizable) {
  // A constructor returns nothing, so whether this worked shows in IsInitialised().
  Init(memoryName, size, generationName, mutexName);
}

SharedMemoryAccessor::~SharedMemoryAccessor() {
  // Must come before the closing, since it uses the attached memory and the open mutex. This is
  // the plain form: the counter does not move and nothing is announced for a write left
  // unfinished.
  if (locked_) Unlock();
  // Init sets this flag only with all three objects open, so the pointers below cannot be null
  // here.
  if (initialised_) {
    generation_->Close();
    memory_->Close();
    mutex_->Close();
  }
}

// Leaves eventSender_ null on each early return. The accessor still works then; a write advances
// the counter but sends no event to the Vek.
void SharedMemoryAccessor::FindEventSender() {
  AMessageContext* context = requestReplyPipe_->GetContext();
  if (context == nullptr) return;
  ServerDescriptor server;
  if (!ServerRegistry::Get().FindServerByAddress(context->GetAddress(), server, kRegistryTimeoutMs)) {
    QV_LOG(LOG_LEVEL_WARNING, "Did not find server for shared memory event sending!");
    return;
  }
  const MessageAddress& eventAddress = server.memoryEventAddress;
  if (!eventAddress.IsLocalEndpoint()) {
    QV_LOG(LOG_LEVEL_WARNING, "Not sending shared memory events to %s: not an endpoint on this computer",
           eventAddress.ToString().c_str());
    return;
  }
  eventSender_ = context->GetPipeProvider()->GetEventSender(eventAddress, "", true);
}

// Guards the calls that would replace the open objects. Closing them under a lock would pull away
// the view the caller is using and the mutex this accessor still has to release.
bool SharedMemoryAccessor::RefuseWhileLocked() const {
  if (!locked_) return false;
  QV_LOG(LOG_LEVEL_ERROR, "Shared memory '%s' is locked", serverMemoryId_.c_str());
  return true;
}

bool SharedMemoryAccessor::Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                const std::string& mutexName) {
  if (memoryName.empty() || generationName.empty() || mutexName.empty()) {
    QV_LOG(LOG_LEVEL_ERROR, "invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names");
    return false;
  }
  // All three names are checked before anything is closed, so a refused name leaves the current
  // objects as they were.
  for (const std::string* name : {&memoryName, &generationName, &mutexName}) {
    if (const char* problem = ObjectNameProblem(*name)) {
      QV_LOG(LOG_LEVEL_ERROR, "Refusing shared memory object name '%s' for %s: %s", name->c_str(),
             serverMemoryId_.c_str(), problem);
      return false;
    }
  }
  if (RefuseWhileLocked()) return false;

  // The old mutex goes before the new one is opened.
  if (mutex_) mutex_->Close();
  // The mutex is made anew each time, unlike the memory and the counter, which may be kept.
  mutex_.reset(new SharedMutex(mutexName));
  if (!mutex_->Open()) {
    initialised_ = false;
    return false;
  }

  // Depends on resizable_, so callers that learn the flag from a reply must store it before they
  // get here.
  const uint32_t memoryType = resizable_ ? SharedMemory::FILE : SharedMemory::DEFAULT;
  // Objects already open under the same name, size and type are kept;
  // anything else is closed and made anew.
  auto reusable = [](const std::shared_ptr<SharedMemory>& object, const std::string& name, uint64_t objectSize,
                     uint32_t type) {
    // Whatever is not FILE is compared as PAGEFILE, so memory asked for as DEFAULT matches an open
    // object that reports PAGEFILE.
    const uint32_t wanted = type == SharedMemory::FILE ? SharedMemory::FILE : SharedMemory::PAGEFILE;
    // The size must match exactly: an open 4096-byte object is not kept when 8192 bytes are asked
    // for. An object with no allocated size is not kept either.
    return object && object->GetName() == name && object->GetSize() == objectSize && object->GetType() == wanted &&
           object->GetAllocatedSize() != 0;
  };
  auto reopen = [&](std::shared_ptr<SharedMemory>& object, const std::string& name, uint64_t objectSize,
                    uint32_t type) {
    if (reusable(object, name, objectSize, type)) return true;
    if (object) object->Close();
    object = SharedMemory::Make(name, objectSize, type);
    return object && object->Open();
  };

  if (!reopen(memory_, memoryName, size, memoryType)) {
    mutex_->Close();
    initialised_ = false;
    return false;
  }
  // A block without its counter is of no use, so a failure here also closes the memory and mutex
  // opened above.
  if (!reopen(generation_, generationName, kCounterSize, SharedMemory::PAGEFILE)) {
    memory_->Close();
    mutex_->Close();
    initialised_ = false;
    return false;
  }
  // Set only here, with everything open. The pointers alone prove nothing, because a failed open
  // can leave them set.
  initialised_ = true;
  return true;
}

bool SharedMemoryAccessor::Exists() { return ExistsWithin(InfiniteTimeout, nullptr); }

// With a pipe, an unopened block is looked up at the Vek within the given time. Without one, the
// only source is the names held by the objects of an earlier Init, which is tried again if it
// failed.
bool SharedMemoryAccessor::ExistsWithin(int64_t timeoutMs, bool* timedOut) {
  if (serverMemoryId_.empty()) return false;
  if (requestReplyPipe_ != nullptr) {
    if (memory_ && generation_ && initialised_) return true;
    return Discover(timeoutMs, timedOut);
  }
  if (!initialised_ && memory_ && generation_) {
    // With no mutex object the name passed is empty, which Init refuses.
    return Init(memory_->GetName(), memory_->GetSize(), generation_->GetName(), mutex_ ? mutex_->GetName() : "");
  }
  if (memory_ && generation_ && !memory_->GetName().empty() && !generation_->GetName().empty()) return true;
  QV_LOG(LOG_LEVEL_ERROR, "Invalid SharedMemoryAccessor setup: neither requestReplyPipe nor server memory id provided");
  return false;
}

bool SharedMemoryAccessor::Reset() { return Discover(InfiniteTimeout, nullptr); }

// Asks the Vek for the block's names and reopens it under them. When the request fails or the Vek
// does not find the block, the objects and flags stay as they were.
bool SharedMemoryAccessor::Discover(int64_t timeoutMs, bool* timedOut) {
  if (RefuseWhileLocked()) return false;
  vek::FindServerSharedMemory request;
  request.set_server_memory_id(serverMemoryId_);
  vek::FindServerSharedMemory::Reply reply;
  if (!MessageUtils::SendReceive(requestReplyPipe_, request, &reply, timeoutMs, timedOut)) {
    QV_LOG(LOG_LEVEL_WARNING, "Failed to discover shared memory");
    return false;
  }
  if (!reply.found()) return false;
  // Stored before Reset, because Init picks file-backed or paging-file memory by this flag.
  resizable_ = reply.resizable();
  portable_ = reply.memory_configuration_case() == vek::FindServerSharedMemory::Reply::kPortableConfiguration;
  return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

bool SharedMemoryAccessor::Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
                                 const std::string& mutexName) {
  if (RefuseWhileLocked()) return false;
  // Dropping both objects first means Init finds nothing to reuse, so they are opened afresh even
  // under the same name and size. Calling Init directly may keep them.
  if (generation_) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Closing shared memory generation object and clearing shared ptr");
    generation_->Close();
    generation_.reset();
  }
  if (memory_) {
    QV_LOG(LOG_LEVEL_VERBOSE, "Closing shared memory object and clearing shared ptr");
    memory_->Close();
    memory_.reset();
  }
  // Needed because Init returns early on a bad name without touching the flag, which would
  // otherwise still claim an open block.
  initialised_ = false;
  return Init(memoryName, size, generationName, mutexName);
}

bool SharedMemoryAccessor::Create(uint64_t size, const Configuration* configuration) {
  if (requestReplyPipe_ == nullptr || RefuseWhileLocked()) return false;
  vek::CreateServerSharedMemory request;
  request.set_server_memory_id(serverMemoryId_);
  request.set_size(size);
  request.set_resizable(resizable_);
  vek::CreateServerSharedMemory::Reply reply;
  vek::Error error;
  if (!MessageUtils::SendReceive(requestReplyPipe_, request, &reply, &error, InfiniteTimeout)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create shared memory");
    return false;
  }
  // The exchange itself worked; an incomplete reply means that the Vek answered with the error
  // message instead. IsInitialized() is the protobuf test that all required fields are set.
  if (!reply.IsInitialized()) {
    // Refused: the block may exist already.
    if (Reset()) return SetConfiguration(configuration);
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create shared memory: %s", error.message().c_str());
    return false;
  }
  // The Vek's answer replaces the flag that was requested, and it has to be in place before Init
  // chooses the memory type.
  resizable_ = reply.resizable();
  if (configuration != nullptr) {
    SetConfiguration(configuration);
  } else {
    portable_ = false;
  }
  return Init(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

bool SharedMemoryAccessor::Resize(uint64_t size) {
  if (!resizable_) {
    QV_LOG(LOG_LEVEL_ERROR, "Shared memory buffer %s is not resizable", serverMemoryId_.c_str());
    return false;
  }
  if (requestReplyPipe_ == nullptr || RefuseWhileLocked()) return false;
  if (!Exists()) {
    QV_LOG(LOG_LEVEL_INFO, "Shared memory %s did not exist, so Resize() will call Create() instead",
           serverMemoryId_.c_str());
    // The null configuration makes the new block non-portable.
    return Create(size, nullptr);
  }
  QV_LOG(LOG_LEVEL_VERBOSE, "Asking VEK to resize shared memory buffer for %s to %llu", serverMemoryId_.c_str(),
         static_cast<ull>(size));
  vek::ResizeServerSharedMemory request;
  request.set_server_memory_id(serverMemoryId_);
  request.set_size(size);
  vek::ResizeServerSharedMemory::Reply reply;
  vek::Error error;
  if (!MessageUtils::SendReceive(requestReplyPipe_, request, &reply, &error, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to resize shared memory (comms error)");
    return false;
  }
  if (!reply.IsInitialized()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to resize shared memory for %s to %llu: %s", serverMemoryId_.c_str(),
           static_cast<ull>(size), error.message().c_str());
    return false;
  }
  // Opens with the size from the reply, not the one requested. The four-argument Reset closes the
  // old memory first, so views handed out earlier must no longer be used.
  return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// Without a pipe, or when the request fails, the answer is the last known portable_ and
// `configuration` is left untouched. A true result therefore does not prove that it was filled.
bool SharedMemoryAccessor::GetConfiguration(Configuration& configuration) {
  if (requestReplyPipe_ == nullptr) return portable_;
  QV_LOG(LOG_LEVEL_INFO, "Fetching portable configuration for shared memory '%s'", serverMemoryId_.c_str());
  vek::GetPortableSharedMemoryConfiguration request;
  request.set_server_memory_id(serverMemoryId_);
  vek::GetPortableSharedMemoryConfiguration::Reply reply;
  vek::GetPortableSharedMemoryConfiguration::NotPortable notPortable;
  if (!MessageUtils::SendReceive(requestReplyPipe_, request, &reply, &notPortable, kRequestTimeoutMs)) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to fetch portable configuration for '%s'", serverMemoryId_.c_str());
    return portable_;
  }
  // NotPortable has no fields, so only a filled Reply is complete.
  if (reply.IsInitialized()) {
    configuration.CopyFrom(reply.configuration());
    portable_ = true;
  } else {
    configuration.Clear();
    portable_ = false;
  }
  return portable_;
}

// The local portable_ changes only after the Vek has replied; on failure it keeps its value, and
// with it the way Lock waits and Unlock announces.
bool SharedMemoryAccessor::SetConfiguration(const Configuration* configuration) {
  if (requestReplyPipe_ == nullptr) return false;
  if (configuration != nullptr) {
    QV_LOG(LOG_LEVEL_INFO, "Marking shared memory '%s' as portable", serverMemoryId_.c_str());
    vek::SetPortableSharedMemoryConfiguration request;
    request.set_server_memory_id(serverMemoryId_);
    request.mutable_configuration()->CopyFrom(*configuration);
    vek::SetPortableSharedMemoryConfiguration::Reply reply;
    if (!MessageUtils::SendReceive(requestReplyPipe_, request, &reply, kRequestTimeoutMs)) return false;
    portable_ = true;
    return true;
  }
  QV_LOG(LOG_LEVEL_INFO, "Marking shared memory '%s' as non-portable", serverMemoryId_.c_str());
  vek::ClearPortableSharedMemoryConfiguration request;
  request.set_server_memory_id(serverMemoryId_);
  vek::ClearPortableSharedMemoryConfiguration::Reply reply;
  if (!MessageUtils::SendReceive(requestReplyPipe_, request, &reply, kRequestTimeoutMs)) return false;
  portable_ = false;
  return true;
}

// `tookMutex` says whether the current call took the mutex. If an earlier Lock did, a failed
// attach leaves it held, since that earlier caller still has to unlock.
void* SharedMemoryAccessor::AttachLocked(SharedMemory::Access access, bool tookMutex) {
  void* view = memory_->Attach(access);
  if (view == nullptr && tookMutex) {
    // Never hold the mutex for a caller that got no view.
    mutex_->Unlock();
    locked_ = false;
  }
  return view;
}

void* SharedMemoryAccessor::LockAndAttach(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
  // Locks do not nest: a second call attaches under the mutex already held, and a single Unlock
  // releases it.
  if (locked_) return AttachLocked(access, false);
  if (!mutex_) {
    QV_LOG(LOG_LEVEL_ERROR, "Shared memory '%s' has no mutex", serverMemoryId_.c_str());
    return nullptr;
  }
  if (!mutex_->Lock(timeoutMs, timedOut)) return nullptr;
  // Set before attaching, because AttachLocked clears it again when it has to give the mutex back.
  locked_ = true;
  return AttachLocked(access, true);
}

void* SharedMemoryAccessor::Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut) {
  // Generation 0 is no wait: the plain lock.
  return Lock(access, 0, nullptr, timeoutMs, timedOut);
}

// Takes no lock itself; the callers hold the mutex. On failure `value` is not written, which is
// why they start it at 0.
bool SharedMemoryAccessor::ReadCounter(uint64_t& value) {
  const void* view = generation_ ? generation_->Attach(SharedMemory::Read) : nullptr;
  if (view == nullptr) return false;
  std::memcpy(&value, view, sizeof value);
  generation_->Detach();
  return true;
}

// Looks at the counter under the mutex, and frees the mutex and sleeps while the value is too low.
// With 5 wanted, a look that finds 3 sleeps and tries again; one that finds 6 succeeds and reports
// 6 in `generationSeen`, so a reader that missed a generation does not wait for a number already
// passed.
void* SharedMemoryAccessor::Lock(SharedMemory::Access access, uint64_t wantedGeneration, uint64_t* generationSeen,
                                 int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (generationSeen != nullptr) *generationSeen = 0;
  // Fixed once at the start, so that discovery, the waits for the mutex and the sleeps all draw on
  // the same allowance.
  const int64_t deadline = DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  if (!memory_ && !ExistsWithin(timeoutMs, timedOut)) return nullptr;
  // The counter is not read on this path, so `generationSeen` stays 0.
  if (wantedGeneration == 0 || !portable_) return LockAndAttach(access, RemainingMs(timeoutMs, deadline), timedOut);
  // Waiting here could not succeed: writers need the mutex to advance the counter, and this
  // accessor holds it. The view is returned whatever the generation is.
  if (locked_) return AttachLocked(access, false);
  if (!mutex_) {
    QV_LOG(LOG_LEVEL_ERROR, "Shared memory '%s' has no mutex", serverMemoryId_.c_str());
    return nullptr;
  }

  QV_LOG(LOG_LEVEL_VERBOSE, "Waiting for %s generation %llu", serverMemoryId_.c_str(),
         static_cast<ull>(wantedGeneration));
  auto timedOutWaiting = [&]() -> void* {
    if (timedOut != nullptr) *timedOut = true;
    QV_LOG(LOG_LEVEL_ERROR, "timed out waiting to see generation %llu at %llu", static_cast<ull>(wantedGeneration),
           static_cast<ull>(timeoutMs));
    return nullptr;
  };
  // Takes the mutex within the time left; a failure other than a time-out
  // falls back to a plain lock.
  bool lockTimedOut = false;
  auto takeMutex = [&]() { return mutex_->Lock(RemainingMs(timeoutMs, deadline), &lockTimedOut); };

  bool held = takeMutex();
  while (true) {
    if (!held) {
      if (lockTimedOut) return timedOutWaiting();
      QV_LOG(LOG_LEVEL_VERBOSE, "Failed to lock mutex... something's wrong");
      return LockAndAttach(access, RemainingMs(timeoutMs, deadline), timedOut);
    }
    uint64_t seen = 0;
    // A counter that cannot be read is treated like one that is too low: the loop tries again
    // until the deadline, or without end when there is none.
    if (ReadCounter(seen)) {
      if (generationSeen != nullptr) *generationSeen = seen;
      if (seen >= wantedGeneration) {
        if (seen == wantedGeneration) {
          QV_LOG(LOG_LEVEL_VERBOSE, "... generation ready");
        } else {
          QV_LOG(LOG_LEVEL_VERBOSE, "... generation %llu skipped to %llu", static_cast<ull>(wantedGeneration),
                 static_cast<ull>(seen));
        }
        // Until this point the mutex belonged to the loop alone; from here on Unlock is
        // responsible for it.
        locked_ = true;
        return AttachLocked(access, true);
      }
      QV_LOG(LOG_LEVEL_VERBOSE, "... generation not yet ready, still at %llu", static_cast<ull>(seen));
    }
    // Must be released before the sleep, or no writer could ever store the generation being waited
    // for.
    mutex_->Unlock();
    // Tested after the look, so a generation that is already there is returned even if the time
    // ran out while taking the mutex.
    if (timeoutMs != InfiniteTimeout && SteadyClockNs() >= deadline) return timedOutWaiting();
    QV_LOG(LOG_LEVEL_INFO, "Waiting for memory update...");
    const int64_t wake = SteadyClockNs() + kGenerationPollMs * 1000000;
    // Sleeps to the earlier of the next poll and the deadline: with 20 ms left it sleeps 20, not
    // 50. A wake time already past gives a negative duration, for which sleep_for returns without
    // a real wait.
    std::this_thread::sleep_for(std::chrono::nanoseconds((wake < deadline ? wake : deadline) - SteadyClockNs()));
    held = takeMutex();
  }
}

// Detaches while the mutex is still held, so the view does not outlast the protection. Both steps
// are tried even if the first fails, and locked_ is cleared in any case; the result only reports
// the trouble.
bool SharedMemoryAccessor::ReleaseLock() {
  bool ok = true;
  if (!memory_->Detach()) {
    QV_LOG(LOG_LEVEL_ERROR, "Unexpected error from SharedMemory::Detach");
    ok = false;
  }
  if (!mutex_->Unlock()) {
    QV_LOG(LOG_LEVEL_ERROR, "Unexpected error from SharedMutex::Unlock");
    ok = false;
  }
  locked_ = false;
  return ok;
}

// The form for readers, or for giving up a write: the counter stays as it is and nobody is
// notified.
bool SharedMemoryAccessor::Unlock() {
  if (!locked_) {
    QV_LOG(LOG_LEVEL_ERROR, "SharedMemoryAccessor was not Lock'ed for %s", memory_ ? memory_->GetName().c_str() : "");
    return false;
  }
  return ReleaseLock();
}

// Order matters: check the range, store the new generation, tell the Vek, release, then publish.
// The checks come before any change, so after a refusal the caller can correct the arguments or
// use the plain form.
bool SharedMemoryAccessor::Unlock(ChannelProducer* producer, const bd::BufferDescriptor& descriptor, uint64_t offset,
                                  uint64_t size) {
  // Delegates only for the error line and the false result.
  if (!locked_) return Unlock();
  if (!IsWritable(memory_->GetAccess())) {
    QV_LOG(LOG_LEVEL_ERROR, "Used inappropriate Unlock() call for memory opened in read-only mode");
    return false;
  }
  const uint64_t blockSize = memory_->GetSize();
  // For a block of 4096 bytes and offset 1024, the size becomes 3072. An offset past the end is
  // left for the next test, because the subtraction would wrap around.
  if (offset <= blockSize && size == UINT64_MAX) size = blockSize - offset;
  // Compares with the room left instead of adding offset and size, which could overflow. With 4096
  // bytes and offset 4000, a size of 96 passes and 100 is refused; offset 4096 with size 0 passes.
  if (offset > blockSize || size > blockSize - offset) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid offset or size used in Unlock() call (%llu + %llu > %llu)",
           static_cast<ull>(offset), static_cast<ull>(size), static_cast<ull>(blockSize));
    return false;
  }

  uint64_t written = 0;
  void* counter = generation_->Attach(SharedMemory::ReadWrite);
  if (counter == nullptr) {
    // Announcing a generation that was never stored would leave readers
    // waiting for it: nothing is announced or published.
    QV_LOG(LOG_LEVEL_ERROR, "Failed to advance the generation counter of %s, the write is not announced",
           serverMemoryId_.c_str());
    ReleaseLock();
    return false;
  }
  // Read, add and store form one step for other accessors, since they change the counter only
  // while holding the same mutex. A counter at 7 becomes 8, and 8 is the generation announced
  // below.
  std::memcpy(&written, counter, sizeof written);
  ++written;
  std::memcpy(counter, &written, sizeof written);
  generation_->Detach();

  // For a non-portable block the write is still counted and may still be published on the channel;
  // only the event to the Vek is left out.
  if (eventSender_ != nullptr && portable_) {
    vek::SharedMemoryModifiedEvent event;
    event.set_server_memory_id(serverMemoryId_);
    event.set_generation(written);
    event.set_offset(offset);
    event.set_size(size);
    MessageUtils::SendEvent(eventSender_, 0, "", event, InfiniteTimeout);
  } else {
    QV_LOG(LOG_LEVEL_TRACE, "NOT sending SharedMemoryModifiedEvent (%p , %d)!", static_cast<void*>(eventSender_),
           portable_ ? 1 : 0);
  }

  // Released before publishing, so that a reader reacting to the channel update does not find the
  // mutex still held by this writer.
  const bool released = ReleaseLock();

  if (producer != nullptr) {
    auto* channel = dynamic_cast<SharedBufferChannelProducer*>(producer);
    // The wrong kind of producer loses only the channel update. The write is already counted and
    // released, and the result is still that of the release.
    if (channel == nullptr) {
      QV_LOG(LOG_LEVEL_ERROR, "Not publishing the write to %s: channel %s is no shared-buffer producer",
             serverMemoryId_.c_str(), producer->GetName().c_str());
    } else {
      auto update = std::make_shared<SharedBufferDataChannelData>();
      // The id comes from the channel's own accessor, not from this one.
      update->serverMemoryId = channel->GetAccessor().GetServerMemoryId();
      update->descriptor.CopyFrom(descriptor);
      update->generation = written;
      update->updateOffset = offset;
      update->updateSize = size;
      // Handed over last, with every field filled, because the value may be shared from here on.
      channel->SetData(std::move(update));
    }
  }
  return released;
}

// A result of 0 is ambiguous: not locked, counter unreadable, or a counter that really stands at
// 0.
uint64_t SharedMemoryAccessor::Generation() {
  if (!locked_) {
    QV_LOG(LOG_LEVEL_WARNING, "Shared memory '%s' is not Lock()'ed", serverMemoryId_.c_str());
    return 0;
  }
  uint64_t value = 0;
  ReadCounter(value);
  return value;
}

// Gives the number that the write form of Unlock will store if it succeeds: 8 for a counter at 7.
// The prediction holds while the lock is kept, as other writers need the mutex too. 0 means
// failure.
uint64_t SharedMemoryAccessor::NextGeneration() {
  if (!locked_ || !IsWritable(memory_->GetAccess())) {
    QV_LOG(LOG_LEVEL_WARNING, "Shared memory '%s' is not Lock()'ed for writing", serverMemoryId_.c_str());
    return 0;
  }
  uint64_t value = 0;
  return ReadCounter(value) ? value + 1 : 0;
}

uint64_t SharedMemoryAccessor::Size() {
  // Needs no lock. The Vek is asked only when no memory object exists; otherwise the size is that
  // of the object opened here, without a new request.
  if (!memory_ && !Exists()) return 0;
  return memory_->GetSize();
}

}  // namespace qv
