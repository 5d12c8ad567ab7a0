// A stand-in for the Vek's shared-memory service, for the accessor and
// shared-buffer channel tests.
//
// It answers the six shared-memory requests on a request socket of its own
// (tcp on 127.0.0.1), keeps the blocks it was asked to create (memory,
// 8-byte generation counter and mutex, made with the project's own
// shared-memory layer so names resolve exactly as the accessor's do), and
// registers itself in the process's server registry with the address of a
// subscriber that records every qv.vek.SharedMemoryModifiedEvent it gets.
// Every request is recorded in order; faults can be scripted per request
// type.
//
// Names it hands out: "standin<k>.memory.<n>", "standin<k>.generation",
// "standin<k>.mutex" for the k-th block; each resize makes a new memory
// object (n counts them), so the accessor must reopen by the new name.
//
// The stand-in runs its sockets on threads of its own; every query below
// may be called from the test thread at any time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "messageaddress.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "rawzmqpeer.h"
#include "serverregistry.h"
#include "sharedmem.h"
#include "sharedmemorymanager.pb.h"
#include "sharedmutex.h"

namespace qv {
namespace testing {

class VekShmStandIn {
 public:
  enum class Fault {
    None,
    NoAnswer,   // leave the request unanswered
    WrongType,  // answer with a message of an unrelated type
    Error,      // answer with qv.vek.Error
  };

  struct Request {
    std::string type;
    std::string payload;
  };

  // Binds its sockets and registers as a server whose request address is
  // SOCKET localhost:<port>. With `registerServer` false it stays out of the
  // registry.
  explicit VekShmStandIn(zmq::context_t& zmq, bool registerServer = true);
  ~VekShmStandIn();
  VekShmStandIn(const VekShmStandIn&) = delete;
  VekShmStandIn& operator=(const VekShmStandIn&) = delete;

  const MessageAddress& Address() const { return address_; }
  const MessageAddress& MemoryEventAddress() const { return eventAddress_; }

  // A block as if a client had created it.
  bool AddBlock(const std::string& id, uint64_t size, bool resizable,
                const vek::PortableSharedMemoryConfiguration* portable = nullptr);
  bool HasBlock(const std::string& id) const;
  std::string MemoryName(const std::string& id) const;
  std::string GenerationName(const std::string& id) const;
  std::string MutexName(const std::string& id) const;
  uint64_t Size(const std::string& id) const;
  bool IsPortable(const std::string& id) const;
  // The counter, read and written without the block's mutex.
  uint64_t Counter(const std::string& id) const;
  void SetCounter(const std::string& id, uint64_t value);
  // The first `count` bytes of the block's memory.
  std::string Contents(const std::string& id, size_t count) const;
  // The size the next Create or Find reply reports, whatever was made.
  void ReportSizeAs(uint64_t size) { reportedSize_ = size; }

  // Applies to every later request of the type until cleared with None.
  void SetFault(const std::string& requestType, Fault fault, const std::string& errorText = "refused");
  // How a Create for an id that exists is answered: qv.vek.Error (the
  // default) or a Reply with the block's names.
  void AnswerExistingCreateWithReply(bool reply) { existingCreateGetsReply_ = reply; }

  std::vector<Request> Requests() const;
  std::vector<std::string> RequestTypes() const;
  bool WaitForRequests(size_t count, int timeoutMs) const;

  std::vector<vek::SharedMemoryModifiedEvent> Events() const;
  bool WaitForEvents(size_t count, int timeoutMs) const;
  // Calls `probe` (which should send a memory event) until an event
  // arrives, so the sender's connection is known to be up; then forgets
  // the events received so far.
  bool SyncEvents(const std::function<void()>& probe, int timeoutMs);

 private:
  struct Block {
    std::string memoryName;
    std::string generationName;
    std::string mutexName;
    uint64_t size = 0;
    bool resizable = false;
    std::optional<vek::PortableSharedMemoryConfiguration> portable;
    std::shared_ptr<SharedMemory> memory;
    std::shared_ptr<SharedMemory> counter;
    std::unique_ptr<SharedMutex> mutex;
    int allocations = 0;
    int number = 0;
  };

  std::optional<Frames> Answer(const Frames& request);
  std::optional<Frames> AnswerUnlocked(const std::string& type, const std::string& payload);
  bool MakeBlockUnlocked(const std::string& id, uint64_t size, bool resizable);
  const Block* FindUnlocked(const std::string& id) const;
  void ListenForEvents();

  mutable std::mutex mutex_;
  std::map<std::string, Block> blocks_;
  std::map<std::string, std::pair<Fault, std::string>> faults_;
  std::vector<Request> requests_;
  std::vector<vek::SharedMemoryModifiedEvent> events_;
  int blockCount_ = 0;
  std::atomic<uint64_t> reportedSize_{0};
  std::atomic<bool> existingCreateGetsReply_{false};

  zmq::socket_t eventSocket_;
  std::atomic<bool> stop_{false};
  std::thread eventThread_;
  std::unique_ptr<RawRepServer> server_;
  MessageAddress address_;
  MessageAddress eventAddress_;
  bool registered_ = false;
};

}  // namespace testing
}  // namespace qv
