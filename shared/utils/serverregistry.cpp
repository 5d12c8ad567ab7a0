/*
 * Keeps the list of running servers as text in a named shared memory block, one tab-separated line
 * per server, and chooses the server address a client should use. A change takes the named mutex,
 * parses the whole list, edits it and writes it back before unlocking, so changes from several
 * processes do not overwrite each other. Within the process, stateMutex_ is held shared by
 * operations and exclusively while the mutex and memory objects are opened, closed or recreated;
 * it is taken before the named mutex. Lookups work on a parsed copy after both locks are released.
 */
#include "serverregistry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "logger.h"
#include "process.h"
#include "sharedmem.h"
#include "stringutils.h"

namespace qv {
namespace {

const char kProcessRegistryName[] = "VURORuraduve";
constexpr int kDefaultServerPort = 17975;

// The standard string-to-int reading: leading blanks and a sign, at least
// one digit, trailing characters ignored, signed 32-bit range.
bool ParseInt32(const std::string& text, int32_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number. "12abc" gives 12; "2147483648" is refused by the range check.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

MessageAddress DefaultServerAddress() {
  return MessageAddress(MessageAddressType::SOCKET, "localhost:" + std::to_string(kDefaultServerPort));
}

// Whether `text` holds a byte that would break the line format.
bool HasRecordSeparator(const std::string& text) {
  // The explicit length 4 makes the NUL part of the set; without it the string would end before
  // it.
  return text.find_first_of(std::string("\t\n\r\0", 4)) != std::string::npos;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ServerDescriptor& server) {
  return os << "ServerDescriptor: address=" << server.address.ToString()
            << "; heartbeatAddress=" << server.heartbeatAddress.ToString()
            << "; memoryEventAddress=" << server.memoryEventAddress.ToString() << "; pid=" << server.pid
            << "; protocol=" << server.protocol << "; minimumProtocol=" << server.minimumProtocol;
}

ServerRegistry::ServerRegistry(const std::string& name) : name_(name), registryMutex_(name + ".mutex") {
  Initialize();
}

ServerRegistry::~ServerRegistry() { Uninitialize(); }

ServerRegistry& ServerRegistry::Get() {
  // Never destroyed: threads may still read it while the process exits.
  static ServerRegistry* const registry = new ServerRegistry(kProcessRegistryName);
  return *registry;
}

std::shared_ptr<ServerRegistry> ServerRegistry::MakeTestRegistry() {
  // The process id separates test processes running at the same time. Two registries made in one
  // process get the same name, and so the same mutex and memory names.
  return std::make_shared<ServerRegistry>("testKXRegistry." + std::to_string(Process::GetCurrentProcessId()));
}

void ServerRegistry::Initialize() {
  std::unique_lock<std::shared_mutex> lock(stateMutex_);
  // A repeated call changes nothing until Uninitialize has run. Failures below are only logged,
  // which is why each operation asks IsUsable before it goes on.
  if (initialized_) return;
  // Create opens what exists, so no other process can make the difference
  // between asking and opening matter.
  if (!registryMutex_.Create()) QV_LOG(LOG_LEVEL_ERROR, "Failed to create Kavrin Server mutex");
  memory_ = SharedMemory::Make(name_ + ".memory", kBlockSize, SharedMemory::FILE);
  if (!memory_ || !memory_->Create()) QV_LOG(LOG_LEVEL_ERROR, "Failed to remember vek servers");
  initialized_ = true;
}

void ServerRegistry::Uninitialize() {
  std::unique_lock<std::shared_mutex> lock(stateMutex_);
  UninitializeLocked();
}

// The caller holds stateMutex_ exclusively, so no operation of this process is using memory_ when
// it is reset.
void ServerRegistry::UninitializeLocked() {
  if (!initialized_) return;
  registryMutex_.Close();
  if (memory_) memory_->Close();
  memory_.reset();
  initialized_ = false;
}

// Replaces only the named mutex; the list in shared memory stays as it is. The exclusive lock
// waits until this process's running operations have let go of the old mutex.
void ServerRegistry::Recover() {
  std::unique_lock<std::shared_mutex> lock(stateMutex_);
  if (!initialized_) return;
  registryMutex_.Close();
  if (registryMutex_.Destroy()) QV_LOG(LOG_LEVEL_VERBOSE, "Deleted server registry mutex");
  if (!registryMutex_.Create()) QV_LOG(LOG_LEVEL_ERROR, "Failed to recreate server registry mutex");
}

// Call with stateMutex_ held, shared at least, since all three values change under the exclusive
// lock.
bool ServerRegistry::IsUsable() const { return initialized_ && memory_ && registryMutex_.IsOpen(); }

// Copies the list out, so parsing needs no attached memory. The caller holds stateMutex_. During a
// change the calling thread already owns registryMutex_, so this code relies on Lock succeeding
// again for its owner, with one Unlock for each Lock.
bool ServerRegistry::ReadRegistry(int64_t timeoutMs, bool* timedOut, std::string& text) {
  text.clear();
  if (timedOut) *timedOut = false;
  if (!IsUsable()) return false;
  if (!registryMutex_.Lock(timeoutMs, timedOut)) return false;
  const void* view = memory_->Attach(SharedMemory::Read);
  if (view != nullptr) {
    const char* chars = static_cast<const char*>(view);
    // The text ends at the first NUL, or at the block's size when there is none. A zeroed block
    // reads as an empty list, which is a success and not an error.
    text.assign(chars, strnlen(chars, memory_->GetSize()));
    memory_->Detach();
  }
  const bool unlocked = registryMutex_.Unlock();
  return view != nullptr && unlocked;
}

bool ServerRegistry::WriteRegistry(const std::string& text, int64_t timeoutMs, bool* timedOut) {
  // The content is about to change, so the next unparseable line may be logged again.
  parseProblemReported_ = false;
  if (timedOut) *timedOut = false;
  if (!IsUsable()) return false;
  const size_t size = static_cast<size_t>(memory_->GetSize());
  const size_t length = text.size();
  // One byte is kept for the closing NUL: in a block of 100 bytes a text of 99 fits and one of 100
  // is refused, leaving the old list untouched.
  if (length + 1 > size) {
    // Cutting the list would drop other servers' entries: refuse the change.
    QV_LOG(LOG_LEVEL_ERROR,
           "ServerRegistry: refusing a change that does not fit the Kavrin Server registry (allocated = %ld; "
           "needed = %ld)",
           static_cast<long>(size), static_cast<long>(length + 1));
    return false;
  }
  if (!registryMutex_.Lock(timeoutMs, timedOut)) return false;
  void* view = memory_->Attach(SharedMemory::Write);
  if (view == nullptr) {
    registryMutex_.Unlock();
    return false;
  }
  char* chars = static_cast<char*>(view);
  std::memcpy(chars, text.data(), length);
  // Clearing the whole tail ends the text and removes what a longer, earlier list left behind.
  std::memset(chars + length, 0, size - length);
  memory_->Detach();
  return registryMutex_.Unlock();
}

bool ServerRegistry::RewriteRegistry(const std::vector<ServerDescriptor>& servers, int64_t timeoutMs,
                                     bool* timedOut) {
  const bool written = WriteRegistry(SerializeRegistry(servers), timeoutMs, timedOut);
  if (!written) QV_LOG(LOG_LEVEL_ERROR, "ServerRegistry: failed to rewrite registry");
  return written;
}

void ServerRegistry::ReportParseProblem(const char* format, const std::string& line) {
  // Readers share stateMutex_ and may get here together; the atomic exchange lets one of them log.
  // Without this limit a bad line would be logged on each read until the next write. The format
  // must take exactly one string.
  if (parseProblemReported_.exchange(true)) return;
  QV_LOG(LOG_LEVEL_ERROR, format, line.c_str());
}

// Appends to `servers` without clearing it and skips bad lines instead of failing. As a change
// writes back only what was parsed here, skipped lines disappear from the registry with the next
// rewrite.
bool ServerRegistry::DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers) {
  for (const std::string& line : SplitLines(text, false)) {
    if (line.empty()) continue;
    std::vector<std::string> fields = Split(line, "\t", true);
    // A closing tab does not count as one more field: six values and a trailing tab must not pass
    // as seven. Fields after the seventh are accepted but not kept.
    if (!line.empty() && line.back() == '\t' && !fields.empty() && fields.back().empty()) fields.pop_back();
    if (fields.size() < 7) {
      ReportParseProblem(
          "unexpected syntax in line (expected seven or more entries separated by tabs), ignoring: '%s'",
          line);
      continue;
    }
    ServerDescriptor server;
    int32_t pid = 0;
    server.name = fields[0];
    server.address = MessageAddress::FromString(fields[1]);
    server.heartbeatAddress = MessageAddress::FromString(fields[3]);
    server.memoryEventAddress = MessageAddress::FromString(fields[4]);
    // The values go into a local descriptor, so a line that fails halfway adds nothing to the
    // list.
    const bool ok = !server.name.empty() && !server.address.IsNone() && ParseInt32(fields[2], pid) &&
                    !server.heartbeatAddress.IsNone() && !server.memoryEventAddress.IsNone() &&
                    ParseInt32(fields[5], server.protocol) && ParseInt32(fields[6], server.minimumProtocol);
    if (!ok) {
      ReportParseProblem("unparseable line, ignoring: '%s'", line);
      continue;
    }
    server.pid = static_cast<uint32_t>(pid);
    servers.push_back(std::move(server));
  }
  return true;
}

// The field order must match the indexes in DeserializeRegistry: name 0, address 1, pid 2,
// heartbeat address 3, memory event address 4, protocol 5, minimum protocol 6. Nothing is escaped
// here, so ValidateForRegistration has to keep separators out beforehand.
std::string ServerRegistry::SerializeRegistry(const std::vector<ServerDescriptor>& servers) {
  std::string text;
  for (const ServerDescriptor& s : servers) {
    text += s.name + '\t' + s.address.ToString() + '\t' + std::to_string(s.pid) + '\t' +
            s.heartbeatAddress.ToString() + '\t' + s.memoryEventAddress.ToString() + '\t' +
            std::to_string(s.protocol) + '\t' + std::to_string(s.minimumProtocol) + '\n';
  }
  return text;
}

bool ServerRegistry::GetServers(std::vector<ServerDescriptor>& servers, int64_t timeoutMs, bool* timedOut) {
  std::shared_lock<std::shared_mutex> lock(stateMutex_);
  return ReadServers(servers, timeoutMs, timedOut);
}

// Expects stateMutex_ to be held already. The change methods come through here and not through
// GetServers, because a thread must not lock a std::shared_mutex it already holds.
bool ServerRegistry::ReadServers(std::vector<ServerDescriptor>& servers, int64_t timeoutMs, bool* timedOut) {
  servers.clear();
  std::string text;
  if (!ReadRegistry(timeoutMs, timedOut, text)) return false;
  return DeserializeRegistry(text, servers);
}

bool ServerRegistry::ValidateAddress(const MessageAddress& address) {
  if (address.IsNone()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to use empty MessageAddress");
    return false;
  }
  if (address.IsLogical()) {
    QV_LOG(LOG_LEVEL_ERROR,
           "Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on %s",
           address.ToString().c_str());
    return false;
  }
  return true;
}

bool ServerRegistry::ValidateForRegistration(const ServerDescriptor& server) {
  if (!ValidateAddress(server.address) || !ValidateAddress(server.heartbeatAddress)) return false;
  const char* problem = nullptr;
  if (server.name.empty()) {
    problem = "the name is empty";
  } else if (server.memoryEventAddress.IsNone()) {
    // A tab in a field would shift the fields after it, a line break would split the entry in two,
    // and a NUL would hide the rest of the list from every reader.
    problem = "the memory event address is empty";
  } else if (HasRecordSeparator(server.name) || HasRecordSeparator(server.address.ToString()) ||
             HasRecordSeparator(server.heartbeatAddress.ToString()) ||
             HasRecordSeparator(server.memoryEventAddress.ToString())) {
    problem = "a field holds a tab, line break or NUL";
  }
  if (problem == nullptr) return true;
  QV_LOG(LOG_LEVEL_ERROR, "ServerRegistry: refusing to register server '%s': %s", server.name.c_str(), problem);
  return false;
}

// After a failed read `servers` is empty. RegisterServer then writes a list holding just the new
// server, while RemoveServer finds no match and writes nothing.
void ServerRegistry::ReadForChange(std::vector<ServerDescriptor>& servers, int level) {
  // The mutex is already held by this thread: the read does not wait.
  if (!ReadServers(servers, 0, nullptr)) {
    QV_LOG(level, "ServerRegistry: trying to rewrite registry that we couldn't read");
  }
}

namespace {

std::vector<ServerDescriptor>::iterator FindSameServer(std::vector<ServerDescriptor>& servers,
                                                       const ServerDescriptor& server) {
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    // Either match is enough: a server that returns under its old name at a new address, or under
    // a new name at its old address, takes over the first such entry instead of adding another.
    if (it->name == server.name || it->address == server.address) return it;
  }
  return servers.end();
}

}  // namespace

bool ServerRegistry::RegisterServer(const ServerDescriptor& server, int64_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (!ValidateForRegistration(server)) return false;
  std::shared_lock<std::shared_mutex> lock(stateMutex_);
  if (!IsUsable()) return false;
  // Held across read and write, so no other process can change the list in between. timeoutMs
  // limits this wait only; the calls below pass 0 because this thread already owns the mutex.
  if (!registryMutex_.Lock(timeoutMs, timedOut)) return false;
  std::vector<ServerDescriptor> servers;
  ReadForChange(servers, LOG_LEVEL_WARNING);
  auto same = FindSameServer(servers, server);
  if (same != servers.end()) {
    *same = server;
  } else {
    servers.push_back(server);
  }
  const bool written = RewriteRegistry(servers, 0, nullptr);
  // Unlocks whether or not the write worked; folding the call into the && below would skip it
  // after a failed write.
  const bool unlocked = registryMutex_.Unlock();
  return written && unlocked;
}

bool ServerRegistry::RemoveServer(const ServerDescriptor& server, int64_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  std::shared_lock<std::shared_mutex> lock(stateMutex_);
  if (!IsUsable()) return false;
  if (!registryMutex_.Lock(timeoutMs, timedOut)) return false;
  std::vector<ServerDescriptor> servers;
  ReadForChange(servers, LOG_LEVEL_ERROR);
  auto same = FindSameServer(servers, server);
  // Stays false when nothing matches, so removing an unknown server returns false and leaves the
  // memory unwritten.
  bool written = false;
  if (same != servers.end()) {
    servers.erase(same);
    written = RewriteRegistry(servers, 0, nullptr);
  }
  const bool unlocked = registryMutex_.Unlock();
  return written && unlocked;
}

bool ServerRegistry::FindServer(const std::function<bool(const ServerDescriptor&)>& match,
                                ServerDescriptor& server, int64_t timeoutMs, bool* timedOut) {
  std::vector<ServerDescriptor> servers;
  // The locks are released when this returns, so `match` may call the registry itself. The entry
  // found is a snapshot and its server may be gone by now. False means either no match or a failed
  // read, and `server` is then unchanged.
  if (!GetServers(servers, timeoutMs, timedOut)) return false;
  for (const ServerDescriptor& s : servers) {
    if (match(s)) {
      server = s;
      return true;
    }
  }
  return false;
}

bool ServerRegistry::FindServerByAddress(const MessageAddress& address, ServerDescriptor& server,
                                         int64_t timeoutMs, bool* timedOut) {
  // Cleared here because a refused address returns before the read that would otherwise clear it.
  if (timedOut) *timedOut = false;
  if (!ValidateAddress(address)) return false;
  return FindServer([&](const ServerDescriptor& s) { return s.address == address; }, server, timeoutMs,
                    timedOut);
}

bool ServerRegistry::FindServerByName(const std::string& name, ServerDescriptor& server, int64_t timeoutMs,
                                      bool* timedOut) {
  return FindServer([&](const ServerDescriptor& s) { return s.name == name; }, server, timeoutMs, timedOut);
}

MessageAddress ServerRegistry::GetUserServerAddress() {
  const char* value = std::getenv("QV_VEK_ADDRESS");
  if (value == nullptr) return MessageAddress();
  const std::string text = value;
  MessageAddress address = MessageAddress::FromString(text);
  if (!address.IsNone()) return address;
  int32_t port = 0;
  // Reached when the value is no complete address: "8080" becomes localhost:8080.
  if (ParseInt32(text, port)) return MessageAddress(MessageAddressType::SOCKET, "localhost:" + text);
  QV_LOG(LOG_LEVEL_ERROR, "Invalid address or port for server: %s", text.c_str());
  return MessageAddress();
}

// Tries the configured address, then the configured name, then the registry, then the default port
// on localhost. A QV_VEK_ADDRESS that can't be used is logged and the search goes on as if it were
// unset.
MessageAddress ServerRegistry::GetServerAddress() {
  MessageAddress address = GetUserServerAddress();
  if (!address.IsNone()) return address;
  const char* name = std::getenv("QV_VEK_NAME");
  if (name != nullptr && *name != '\0') {
    ServerDescriptor server;
    if (Get().FindServerByName(name, server, 5000)) return server.address;
    QV_LOG(LOG_LEVEL_ERROR, "No running Kavrin server named '%s'", name);
    // A name that was asked for but not found gives an empty address, not some other server;
    // callers must check for it.
    return MessageAddress();
  }
  std::vector<ServerDescriptor> servers;
  // An unreadable registry is treated like an empty one, giving localhost:17975.
  if (!Get().GetServers(servers, 5000) || servers.empty()) return DefaultServerAddress();
  if (servers.size() > 1) {
    QV_LOG(LOG_LEVEL_WARNING,
           "More than one Kavrin server is running: set QV_VEK_NAME or QV_VEK_ADDRESS to select one");
  }
  // New servers are appended and a re-registered one keeps its place, so the first is the entry
  // that has been in the list longest.
  return servers.front().address;
}

}  // namespace qv
