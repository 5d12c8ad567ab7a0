// The stand-in Vek's shared-memory service: the answers to the six
// shared-memory requests (create, find, resize, and set, clear and get a
// block's portable configuration) and the blocks made for them.
//
// Blocks are made with the project's own shared-memory layer (memory,
// 8-byte generation counter and mutex), so names resolve exactly as a
// client's accessor resolves them. Names handed out: "standin<k>.memory.<n>",
// "standin<k>.generation", "standin<k>.mutex" for the k-th block; each
// resize makes a new memory object (n counts them), so a client must reopen
// by the new name. A block stays until the service is destroyed (delete is
// answered but the stand-in keeps the block, so tests can still read it).
//
// Threads: every member may be called from any thread; `mutex_` guards all
// state.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmem.h"
#include "sharedmutex.h"
#include "standinwire.h"

namespace qv {
namespace standins {

class SharedMemoryService {
 public:
  // Whether `type` is one of the requests answered here.
  static bool Handles(const std::string& type);
  // The answer to one request of a type Handles() accepts; qv.vek.Error
  // for undecodable requests and refused operations, its text naming the
  // block ("shared memory <id> exists", "unknown shared memory <id>", ...).
  Reply Answer(const std::string& type, const std::string& payload);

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
  // The first `count` bytes of the block's memory ("" beyond its size).
  std::string Contents(const std::string& id, size_t count) const;
  // The size the next Create or Find replies report, whatever was made (0:
  // the real size).
  void ReportSizeAs(uint64_t size) { reportedSize_ = size; }
  // How a Create for an id that exists is answered: qv.vek.Error (the
  // default) or a Reply with the block's names.
  void AnswerExistingCreateWithReply(bool reply) { existingCreateGetsReply_ = reply; }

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

  Reply AnswerUnlocked(const std::string& type, const std::string& payload);
  bool MakeBlockUnlocked(const std::string& id, uint64_t size, bool resizable);
  const Block* FindUnlocked(const std::string& id) const;

  mutable std::mutex mutex_;
  std::map<std::string, Block> blocks_;
  int blockCount_ = 0;
  std::atomic<uint64_t> reportedSize_{0};
  std::atomic<bool> existingCreateGetsReply_{false};
};

}  // namespace standins
}  // namespace qv
