// SharedMemoryAccessor: one process's access to a block of shared memory
// that the Vek manages.
//
// The Vek knows a block by its server memory id (for a shared-buffer
// channel, the channel name) and names the three objects it is made of: the
// memory (file-backed when the block is resizable, else backed by the
// paging file), an 8-byte generation counter (a uint64 in machine byte
// order) and a named mutex. The accessor never creates any of them: it asks
// the Vek to create, find or resize a block and opens the objects by the
// names the Vek returns. Names from the Vek are checked before they become
// names of OS objects (no empty, over-long, NUL, '/', '\' or ".." names).
//
//   Lock     takes the mutex and returns a view of the memory with the
//            given access; the second form first waits, on a portable block,
//            until the counter reaches a wanted generation (polling every
//            50 ms with the mutex free between looks). Null, with the mutex
//            not held, when it cannot be taken in time.
//   Unlock   detaches and releases; the write form first adds 1 to the
//            counter, tells the Vek about the written range (portable blocks,
//            when a memory-event sender exists) and, after the release,
//            publishes the write on the shared-buffer producer channel. When
//            the counter cannot be advanced it releases, announces and
//            publishes nothing, and fails.
//
// Time-outs are milliseconds; InfiniteTimeout (INT64_MAX) waits without
// limit, and every wait inside a bounded call (the mutex, and the Vek when
// the block must be discovered first) is bounded by the time that remains.
// Create and discovery from unbounded calls wait for the Vek without a limit
// of their own; Resize and the configuration requests give up after 15000
// ms. While locked the open objects cannot be replaced: Create, Reset,
// Resize and Init refuse.
//
// Failures are a false, null or 0 result after a log line; nothing throws.
// An accessor is used by one thread at a time, and Lock and Unlock must run
// on the same thread (the mutex belongs to the thread that took it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "amessagepipe.h"
#include "bufferdescriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmem.h"
#include "sharedmutex.h"

namespace qv {

class ChannelProducer;

class SharedMemoryAccessor {
 public:
  using Configuration = vek::PortableSharedMemoryConfiguration;

  // Time-out of Resize and of the configuration requests.
  static constexpr int64_t kRequestTimeoutMs = 15000;
  // How long the constructor reads the server registry.
  static constexpr int64_t kRegistryTimeoutMs = 3000;
  // Interval between looks at the generation counter.
  static constexpr int64_t kGenerationPollMs = 50;
  // Longest name of an OS object the accessor accepts.
  static constexpr size_t kMaxObjectNameLength = 200;

  // An accessor that talks to the Vek through `requestReplyPipe` (not owned;
  // may be null). With a pipe it looks up the Vek's memory-event address in
  // the server registry; nothing is opened yet.
  SharedMemoryAccessor(AMessagePipeRequestReply* requestReplyPipe, const std::string& serverMemoryId,
                       bool resizable);
  // An accessor of objects known by name, without the Vek: Init at once.
  SharedMemoryAccessor(const std::string& serverMemoryId, const std::string& memoryName, uint64_t size,
                       const std::string& generationName, const std::string& mutexName, bool resizable);
  // Unlocks when locked, then closes the counter, the memory and the mutex.
  ~SharedMemoryAccessor();
  SharedMemoryAccessor(const SharedMemoryAccessor&) = delete;
  SharedMemoryAccessor& operator=(const SharedMemoryAccessor&) = delete;

  // Opens the three objects by name.
  bool Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
            const std::string& mutexName);
  // Whether the block is known and open (discovering it from the Vek when
  // needed). False at once, silently, without a server memory id.
  bool Exists();
  // Asks the Vek to create the block and opens it; when the Vek refuses
  // (the block may exist) discovers it and applies `configuration` (null:
  // non-portable).
  bool Create(uint64_t size, const Configuration* configuration);
  // Discovers the block from the Vek and reopens it.
  bool Reset();
  // Closes the open objects and opens the named ones.
  bool Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
             const std::string& mutexName);
  // Asks the Vek for a new size and reopens the block (Create when the Vek
  // does not know it). Only for resizable blocks.
  bool Resize(uint64_t size);
  // Fetches the block's portable configuration into `configuration` (reset
  // when the block is not portable); returns whether it is portable.
  bool GetConfiguration(Configuration& configuration);
  // Marks the block portable with `configuration`, or non-portable for null.
  bool SetConfiguration(const Configuration* configuration);

  void* Lock(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut = nullptr);
  void* Lock(SharedMemory::Access access, uint64_t wantedGeneration, uint64_t* generationSeen, int64_t timeoutMs,
             bool* timedOut = nullptr);
  bool Unlock();
  // Completes a write of [offset, offset + size) (size UINT64_MAX: to the
  // end of the block). Refused, still locked, for a read-only view or a range
  // outside the block. `producer` (may be null) must be a shared-buffer
  // producer channel to be updated.
  bool Unlock(ChannelProducer* producer, const bd::BufferDescriptor& descriptor, uint64_t offset, uint64_t size);

  // The counter while locked, else 0 with a warning.
  uint64_t Generation();
  // The counter plus 1 while locked for writing (nothing is stored), else 0.
  uint64_t NextGeneration();
  // The memory's size as the Vek reported it (0 when the block is unknown).
  uint64_t Size();

  const std::string& GetServerMemoryId() const { return serverMemoryId_; }
  AMessagePipeRequestReply* GetRequestReplyPipe() const { return requestReplyPipe_; }
  AMessagePipeEventSender* GetEventSender() const { return eventSender_; }
  bool IsResizable() const { return resizable_; }
  bool IsPortable() const { return portable_; }
  bool IsInitialised() const { return initialised_; }
  bool IsLocked() const { return locked_; }

 private:
  void FindEventSender();
  bool RefuseWhileLocked() const;
  bool ExistsWithin(int64_t timeoutMs, bool* timedOut);
  bool Discover(int64_t timeoutMs, bool* timedOut);
  void* LockAndAttach(SharedMemory::Access access, int64_t timeoutMs, bool* timedOut);
  void* AttachLocked(SharedMemory::Access access, bool tookMutex);
  bool ReadCounter(uint64_t& value);
  bool ReleaseLock();

  AMessagePipeRequestReply* requestReplyPipe_;  // not owned
  AMessagePipeEventSender* eventSender_ = nullptr;  // owned by the pipe provider
  std::string serverMemoryId_;
  std::unique_ptr<SharedMutex> mutex_;
  std::shared_ptr<SharedMemory> memory_;
  std::shared_ptr<SharedMemory> generation_;
  bool resizable_;
  bool portable_ = false;
  bool initialised_ = false;
  bool locked_ = false;
};

}  // namespace qv
