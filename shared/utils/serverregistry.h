// The server registry: the machine-wide (per-user) list of running Vek
// servers.
//
// A server enters itself with RegisterServer into a small named FILE
// shared-memory block ("<name>.memory", 1024 bytes, so the list survives
// while no process holds it), guarded by the named mutex "<name>.mutex";
// device processes read the list to find a server. The record is text, one
// line per server, LF-terminated, seven TAB-separated fields:
//
//   name  address  pid  heartbeatAddress  memoryEventAddress  protocol  minimumProtocol
//
// (addresses in MessageAddress text form, numbers in decimal). Readers skip
// empty lines, ignore fields after the seventh and leave out lines they
// cannot parse (logged once per registry object until it next writes). The
// text these writers store always ends with a NUL inside the block: a change
// whose list (with its NUL) does not fit the 1024 bytes is refused, logged,
// leaves the block as it was and returns false. A block that another writer
// filled without a NUL is read up to its end; a last line cut there is left
// out like any line that cannot be parsed.
//
// Writers hold the mutex across read, change and rewrite, so concurrent
// registrations lose nothing. RegisterServer refuses what a reader could not
// read back or what would forge other lines: an empty name, TAB, LF, CR or
// NUL in the name or an address text, a NONE or logical request or
// heartbeat address, a NONE memory-event address.
//
// Threads. Every member may be called from any thread. Each read and change
// holds stateMutex_ shared for its whole duration, and the named mutex (which
// queues the threads of this process) across its use of the block;
// Uninitialize, Recover and destruction hold stateMutex_ exclusively, so
// they wait for the reads and changes in flight and none starts meanwhile.
// The process-wide registry of Get() is never destroyed, so threads may use
// it while the process exits.
//
// Timeouts are milliseconds for the mutex wait (InfiniteTimeout: no limit).
// `timedOut`, when given, is cleared on entry and set only when that wait
// ran out. Every failure returns false: a registry that cannot be read is
// never reported as an empty list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "messageaddress.h"
#include "sharedmutex.h"

namespace qv {

class SharedMemory;

struct ServerDescriptor {
  std::string name;
  MessageAddress address;  // request address, concrete
  int32_t protocol = 0;
  int32_t minimumProtocol = 0;
  uint32_t pid = 0;
  MessageAddress heartbeatAddress;    // concrete
  MessageAddress memoryEventAddress;  // where shared-memory events go
};

// "ServerDescriptor: address=...; heartbeatAddress=...; memoryEventAddress=...;
// pid=...; protocol=...; minimumProtocol=..." (the name is not written).
std::ostream& operator<<(std::ostream& os, const ServerDescriptor& server);

class ServerRegistry {
 public:
  static constexpr uint64_t kBlockSize = 1024;

  // Opens (or creates) the block "<name>.memory" and the mutex
  // "<name>.mutex"; failures are logged and leave a registry whose reads and
  // writes fail.
  explicit ServerRegistry(const std::string& name);
  ~ServerRegistry();
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  // The process-wide registry "VURORuraduve" (created on first use, never
  // destroyed).
  static ServerRegistry& Get();
  // A private registry "testKXRegistry.<pid>".
  static std::shared_ptr<ServerRegistry> MakeTestRegistry();

  bool GetServers(std::vector<ServerDescriptor>& servers, int64_t timeoutMs, bool* timedOut = nullptr);
  // The first entry whose address equals `address` (which must be concrete).
  bool FindServerByAddress(const MessageAddress& address, ServerDescriptor& server, int64_t timeoutMs,
                           bool* timedOut = nullptr);
  bool FindServerByName(const std::string& name, ServerDescriptor& server, int64_t timeoutMs,
                        bool* timedOut = nullptr);
  // Replaces the first entry with the same name or the same address, or
  // appends.
  bool RegisterServer(const ServerDescriptor& server, int64_t timeoutMs, bool* timedOut = nullptr);
  // Removes the first entry with the same name or the same address; false
  // (nothing written) when there is none.
  bool RemoveServer(const ServerDescriptor& server, int64_t timeoutMs, bool* timedOut = nullptr);

  // Drops and recreates the named mutex, once the reads and changes in
  // flight have ended.
  void Recover();
  // Closes the mutex and the block; reads and writes fail afterwards.
  void Uninitialize();

  // QV_VEK_ADDRESS: a full address text, or a port ("5555" → SOCKET
  // localhost:5555, the value kept as it is); NONE when unset or invalid
  // (logged).
  static MessageAddress GetUserServerAddress();
  // GetUserServerAddress, else the entry named QV_VEK_NAME, else the first
  // registered server, else SOCKET localhost:17975.
  static MessageAddress GetServerAddress();

  // Parses the record text; bad lines are left out. Always true.
  bool DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers);
  static std::string SerializeRegistry(const std::vector<ServerDescriptor>& servers);

  const std::string& GetName() const { return name_; }

  // The sender identity request pipes copy; nothing assigns it.
  std::string identity;

 private:
  void Initialize();
  // REQUIRES (these five): stateMutex_ held, shared or exclusive.
  bool IsUsable() const;
  bool ReadRegistry(int64_t timeoutMs, bool* timedOut, std::string& text);
  bool WriteRegistry(const std::string& text, int64_t timeoutMs, bool* timedOut);
  bool RewriteRegistry(const std::vector<ServerDescriptor>& servers, int64_t timeoutMs, bool* timedOut);
  bool ReadServers(std::vector<ServerDescriptor>& servers, int64_t timeoutMs, bool* timedOut);
  // REQUIRES: stateMutex_ held exclusively.
  void UninitializeLocked();
  static bool ValidateAddress(const MessageAddress& address);
  static bool ValidateForRegistration(const ServerDescriptor& server);
  // REQUIRES: stateMutex_ held.
  // The list for a change, read under the (already held) mutex; a failed
  // read is logged with `level` and gives what was read.
  void ReadForChange(std::vector<ServerDescriptor>& servers, int level);
  void ReportParseProblem(const char* format, const std::string& line);
  // The first entry that `match` accepts.
  bool FindServer(const std::function<bool(const ServerDescriptor&)>& match, ServerDescriptor& server,
                  int64_t timeoutMs, bool* timedOut);

  std::string name_;
  std::atomic<bool> parseProblemReported_{false};
  // Shared by every read and change, exclusive for (re)initialisation.
  mutable std::shared_mutex stateMutex_;
  bool initialized_ = false;              // GUARDED_BY(stateMutex_)
  std::shared_ptr<SharedMemory> memory_;  // GUARDED_BY(stateMutex_); used under registryMutex_
  SharedMutex registryMutex_;             // opened and closed under stateMutex_ exclusively
};

}  // namespace qv
