/*
 * Drives ServerRegistry through its public calls and compares the outcome with the raw bytes of
 * the 1024-byte block that stores the list. The registry fixture clears that block before a test,
 * and raw writes put in text that the registry's own writers would not produce. Forked children
 * and a helper process play the other users of the same block and mutex. A forked child answers
 * through its exit code, because a failed expectation in its copy of the process would not reach
 * the parent. Tests of the process-wide registry use one common block, so entries that one leaves
 * behind are there for the next.
 */
#include "serverregistry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logcount.h"
#include "osutils.h"
#include "process_testchild.h"
#include "sharedmem.h"

namespace qv {
namespace {

using testing::CountLogs;
using testing::LogCapture;
using T = MessageAddressType;

MessageAddress Socket(int port) { return MessageAddress(T::SOCKET, "localhost:" + std::to_string(port)); }

// Derives the whole descriptor from one port so that a test can predict each field:
// Server("vek-a", 41001) gets pid 45001, heartbeat port 41002 and memory event port 41003. The
// minimum protocol of -1 makes a negative number take part in the round trip through the text
// form.
ServerDescriptor Server(const std::string& name, int port) {
  ServerDescriptor s;
  s.name = name;
  s.address = Socket(port);
  s.pid = 4000 + port;
  s.heartbeatAddress = Socket(port + 1);
  s.memoryEventAddress = Socket(port + 2);
  s.protocol = 3;
  s.minimumProtocol = -1;
  return s;
}

std::vector<std::string> Names(const std::vector<ServerDescriptor>& servers) {
  std::vector<std::string> names;
  for (const ServerDescriptor& s : servers) names.push_back(s.name);
  return names;
}

// Runs `body` in a forked child with a registry object of its own; the
// child's exit code is 0 when body returned true.
int RunInChild(const std::string& name, const std::function<bool(ServerRegistry&)>& body) {
  // The parent waits for the child, so whatever body did to the block is complete when this
  // returns. A child that is killed by a signal yields -1 and cannot be mistaken for success.
  const pid_t child = ::fork();
  if (child == 0) {
    bool ok;
    {
      // The registry needs a scope of its own: _exit runs no destructors, so without the inner
      // braces the child would end with the object still open.
      ServerRegistry registry(name);
      ok = body(registry);
    }
    ::_exit(ok ? 0 : 1);
  }
  // Starts as a value that WIFEXITED does not accept, so a failed waitpid also ends in -1.
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives a test two ways to the same list: through registry_, and through Block and Store, which go
// straight to the stored bytes. Store and Block do not take the registry's mutex, so call them
// while no other process or thread is writing.
class ServerRegistryTest : public ::testing::Test {
 protected:
  ServerRegistryTest() : registry_(ServerRegistry::MakeTestRegistry()) {}
  // The test registry is per process: start every test from an empty block,
  // so the tests also pass when they all run in one process.
  void SetUp() override { Store(""); }

  // Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. After a failed
  // read the test goes on with whatever list came back.
  std::vector<ServerDescriptor> Servers() {
    std::vector<ServerDescriptor> servers;
    EXPECT_TRUE(registry_->GetServers(servers, 1000));
    return servers;
  }
  // Depends on how SharedMemory names the file of a FILE block. Directory and name are joined with
  // nothing between them, so the directory has to end in a separator.
  std::string BlockPath() const { return GetUserConfigDirectory() + registry_->GetName() + ".memory_4096"; }
  // The block's bytes as they are stored.
  std::string Block() const { return testing::ReadTextFile(BlockPath()).substr(0, 1024); }
  // Puts `text` (and a NUL) into the block, bypassing the writers.
  void Store(const std::string& text) {
    // Name and size must match the block that the registry itself uses, or the text would land
    // where the registry does not look. The text may have at most 1024 bytes, since the copy below
    // does not check its length.
    auto block = SharedMemory::Make(registry_->GetName() + ".memory", 1024, SharedMemory::FILE);
    ASSERT_TRUE(block->Create());
    char* view = static_cast<char*>(block->Attach(SharedMemory::Write));
    ASSERT_NE(view, nullptr);
    // Clears what a longer earlier list left behind and supplies the closing NUL. A text of
    // exactly 1024 bytes overwrites every zero, which is how a block without a NUL is made.
    std::memset(view, 0, 1024);
    std::memcpy(view, text.c_str(), text.size());
  }

  // Held by pointer so that a test can drop this process's hold on the block with reset and then
  // open the registry again by name.
  std::shared_ptr<ServerRegistry> registry_;
};

TEST_F(ServerRegistryTest, EmptyRegistryIsAnEmptyList) {
  // The stale entry and the true flag are there to be overwritten: a call that left its outputs
  // alone would fail the checks below. The timeout of 0 also shows that a free mutex is taken
  // without waiting.
  std::vector<ServerDescriptor> servers{Server("stale", 1)};
  bool timedOut = true;
  EXPECT_TRUE(registry_->GetServers(servers, 0, &timedOut));
  EXPECT_TRUE(servers.empty());
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(registry_->GetName(), "testKXRegistry." + std::to_string(::getpid()));
  EXPECT_TRUE(registry_->identity.empty());
}

TEST_F(ServerRegistryTest, RegisterReadAndRemoveAcrossProcesses) {
  ASSERT_TRUE(registry_->RegisterServer(Server("vek-a", 41001), 1000));
  // Fields in stored order: name, address, pid, heartbeat address, memory event address, protocol,
  // minimum protocol. Tabs separate them and a line feed ends the entry.
  const std::string line =
      "vek-a\tSOCKET:localhost:41001\t45001\tSOCKET:localhost:41002\tSOCKET:localhost:41003\t3\t-1\n";
  // Compares all 1024 bytes, so leftovers behind the entry would fail the test as well.
  EXPECT_EQ(Block(), line + std::string(1024 - line.size(), '\0'));
  const int code = RunInChild(registry_->GetName(), [](ServerRegistry& other) {
    std::vector<ServerDescriptor> servers;
    if (!other.GetServers(servers, 1000) || servers.size() != 1) return false;
    std::ostringstream text;
    text << servers[0];
    if (servers[0].name != "vek-a" ||
        text.str() != "ServerDescriptor: address=SOCKET:localhost:41001; heartbeatAddress=SOCKET:localhost:41002;"
                      " memoryEventAddress=SOCKET:localhost:41003; pid=45001; protocol=3; minimumProtocol=-1") {
      return false;
    }
    // The removal passes port 1, which no entry has, so vek-a is found by its name alone.
    // Registering vek-b first means the removal has to keep a neighbour.
    return other.RegisterServer(Server("vek-b", 42001), 1000) && other.RemoveServer(Server("vek-a", 1), 1000);
  });
  EXPECT_EQ(code, 0);
  const std::vector<ServerDescriptor> servers = Servers();
  ASSERT_EQ(Names(servers), std::vector<std::string>{"vek-b"});
  EXPECT_EQ(servers[0].address, Socket(42001));
  EXPECT_EQ(servers[0].heartbeatAddress, Socket(42002));
  EXPECT_EQ(servers[0].memoryEventAddress, Socket(42003));
  EXPECT_EQ(servers[0].pid, 46001u);
  EXPECT_EQ(servers[0].protocol, 3);
  EXPECT_EQ(servers[0].minimumProtocol, -1);

  // The list survives while nobody holds the block.
  const std::string name = registry_->GetName();
  // Lets go of this process's registry object before opening another, so the list has to come from
  // the stored block and not from the old object.
  registry_.reset();
  ServerRegistry reopened(name);
  std::vector<ServerDescriptor> again;
  ASSERT_TRUE(reopened.GetServers(again, 1000));
  EXPECT_EQ(Names(again), std::vector<std::string>{"vek-b"});
}

TEST_F(ServerRegistryTest, RegisteringReplacesBySameNameOrAddress) {
  // The list goes from a:100 to a:100, b:200, then a:300 takes the place of a:100, and c:200
  // pushes out b because the address is the same. Two entries remain after four registrations.
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 100), 1000));
  ASSERT_TRUE(registry_->RegisterServer(Server("b", 200), 1000));
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 300), 1000));  // same name, new address
  ServerDescriptor takeover = Server("c", 200);                     // new name, same address
  ASSERT_TRUE(registry_->RegisterServer(takeover, 1000));
  std::vector<ServerDescriptor> servers = Servers();
  ASSERT_EQ(Names(servers), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(servers[0].address, Socket(300));

  ServerDescriptor found;
  EXPECT_TRUE(registry_->FindServerByName("c", found, 1000));
  EXPECT_EQ(found.address, Socket(200));
  EXPECT_TRUE(registry_->FindServerByAddress(Socket(300), found, 1000));
  EXPECT_EQ(found.name, "a");
  EXPECT_FALSE(registry_->FindServerByName("zz", found, 1000));
  LogCapture logs;
  // The address localhost:300 belongs to "a", so the lookup fails because of the option "x" and
  // not for want of a match.
  EXPECT_FALSE(registry_->FindServerByAddress(MessageAddress(T::SOCKET, "localhost:300", "x"), found, 1000));
  EXPECT_EQ(CountLogs(logs, "Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve "
                            "first on SOCKET:localhost:300?x",
                      LOG_LEVEL_ERROR),
            1);

  const std::string before = Block();
  EXPECT_FALSE(registry_->RemoveServer(Server("zz", 999), 1000));
  EXPECT_EQ(Block(), before);
  // No entry is called "zz", but port 300 is the address of "a", which is therefore the one
  // removed.
  EXPECT_TRUE(registry_->RemoveServer(Server("zz", 300), 1000));  // by address
  EXPECT_EQ(Names(Servers()), std::vector<std::string>{"c"});
}

TEST_F(ServerRegistryTest, BadLinesAreLeftOutAndReportedOncePerWrite) {
  const std::string good1 = "g1\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\t1";
  // Shows how lenient the reader is: a leading plus sign or space before a number is accepted (+12
  // reads as 12, " 7" as 7), and fields after the seventh are ignored.
  const std::string good2 = "g2\tIPC:x\t+12\tLOOPBACK:hb\tSOCKET:h:3\t 7\t+2\textra\tfields\t";
  // A row breaks one thing in an otherwise valid line: too few fields, a pid that is no number, a
  // pid of 2147483648 (one more than a signed 32-bit integer holds), a lower-case address type, or
  // a missing or NONE value.
  const struct {
    std::string line;
    const char* log;
  } bad[] = {
      {"six\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t1",
       "unexpected syntax in line (expected seven or more entries separated by tabs)"},
      {"pid\tSOCKET:localhost:1\tabc\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\t1", "unparseable line"},
      {"big\tSOCKET:localhost:1\t2147483648\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\t1", "unparseable line"},
      {"word\tsocket:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\t1", "unparseable line"},
      {"\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\t1", "unparseable line"},
      {"mem\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tNONE:x\t1\t1", "unparseable line"},
      {"proto\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t\t1", "unparseable line"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.line);
    // The bad line stands between two good ones, so finding g2 proves that reading goes on after
    // an error.
    Store(good1 + "\n\n" + b.line + "\n" + good2);  // an empty line and no final LF
    LogCapture logs;
    ServerRegistry reader(registry_->GetName());  // reports once per object
    std::vector<ServerDescriptor> servers;
    ASSERT_TRUE(reader.GetServers(servers, 1000));
    ASSERT_EQ(Names(servers), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(servers[1].address, MessageAddress(T::IPC, "x"));
    EXPECT_EQ(servers[1].pid, 12u);
    EXPECT_EQ(servers[1].protocol, 7);
    EXPECT_EQ(servers[1].minimumProtocol, 2);
    EXPECT_EQ(CountLogs(logs, std::string(b.log) + ", ignoring: '" + b.line + "'", LOG_LEVEL_ERROR), 1);
    ASSERT_TRUE(reader.GetServers(servers, 1000));
    EXPECT_EQ(CountLogs(logs, b.log), 1);  // not again until this object writes
  }
  // The block still holds the text of the last row here, so this registration reads g1, the bad
  // line and g2, and writes back the entries it understood plus the new one.
  ASSERT_TRUE(registry_->RegisterServer(Server("new", 500), 1000));
  // The rewrite dropped the bad line (and the extra fields).
  EXPECT_EQ(Block().find("extra"), std::string::npos);
  EXPECT_EQ(Names(Servers()), (std::vector<std::string>{"g1", "g2", "new"}));
}

TEST_F(ServerRegistryTest, ReportsAgainAfterAWrite) {
  Store("six\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\n");
  LogCapture logs;
  Servers();
  Servers();
  EXPECT_EQ(CountLogs(logs, "unexpected syntax"), 1);
  // The bad line contains localhost:1 too, but it is not an entry, so removing by that address
  // finds nothing.
  ASSERT_FALSE(registry_->RemoveServer(Server("none", 1), 1000));  // no write
  Servers();
  EXPECT_EQ(CountLogs(logs, "unexpected syntax"), 1);
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 10), 1000));  // reads (reports), then writes
  Store("six\tSOCKET:localhost:1\t10\tSOCKET:localhost:2\tSOCKET:localhost:3\t1\n");
  Servers();
  // The count was 1 before the registration, so the registration and the read after it add one
  // report between them.
  EXPECT_EQ(CountLogs(logs, "unexpected syntax"), 2);
}

TEST_F(ServerRegistryTest, AChangeThatDoesNotFitIsRefusedAndLosesNothing) {
  LogCapture logs;
  std::vector<std::string> expected;
  std::string serialized;
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    const ServerDescriptor s = Server("server-" + std::to_string(i), 10000 + 10 * i);
    // The sum must stay below 1024, not reach it, because one byte is kept for the closing NUL.
    // The first ten lines take 89 bytes and the eleventh 90, which makes 980; a twelfth would make
    // 1070, so servers 11 to 15 are refused.
    const bool fits = serialized.size() + ServerRegistry::SerializeRegistry({s}).size() < 1024;
    const std::string before = Block();
    EXPECT_EQ(registry_->RegisterServer(s, 1000), fits) << s.name;
    if (fits) {
      serialized += ServerRegistry::SerializeRegistry({s});
      expected.push_back(s.name);
    } else {
      ++refused;
      EXPECT_EQ(Block(), before) << s.name;  // left as it was
    }
  }
  ASSERT_GT(refused, 0);
  EXPECT_EQ(CountLogs(logs, "ServerRegistry: refusing a change that does not fit the Kavrin Server registry "
                            "(allocated = 1024; needed = ",
                      LOG_LEVEL_ERROR),
            refused);
  EXPECT_EQ(Block(), serialized + std::string(1024 - serialized.size(), '\0'));
  EXPECT_EQ(Names(Servers()), expected);

  // A longer re-registration that would push later entries out is refused
  // too; a shorter one still replaces.
  ServerDescriptor longer = Server("server-0", 10000);
  // The new address has 206 characters instead of 15, so the list would grow from 980 to 1171
  // bytes.
  longer.address = MessageAddress(T::SOCKET, std::string(200, 'h') + ":10000");
  const std::string before = Block();
  EXPECT_FALSE(registry_->RegisterServer(longer, 1000));
  EXPECT_EQ(Block(), before);
  EXPECT_EQ(Names(Servers()), expected);
  ServerDescriptor shorter = Server("server-0", 10000);
  shorter.address = Socket(1);
  EXPECT_TRUE(registry_->RegisterServer(shorter, 1000));
  // The same names in the same order, with the new address in entry 0, show that a replacement
  // stays in the old entry's position and does not move to the end.
  EXPECT_EQ(Names(Servers()), expected);
  EXPECT_EQ(Servers()[0].address, Socket(1));
}

TEST_F(ServerRegistryTest, ABlockWithoutItsNulIsReadUpToItsEnd) {
  // Written by some other writer: whole lines, then a line cut at byte 1024.
  std::string text;
  int lines = 0;
  // Ten lines of 76 bytes and four of 77 make 1068, so the loop ends with lines at 14. The cut
  // leaves 33 bytes of the last line, too few for seven fields, and s0 to s12 remain. If Server
  // changes so that a line ends exactly at byte 1024, nothing is cut and the expected count is
  // wrong.
  for (; text.size() < 1024; ++lines) text += ServerRegistry::SerializeRegistry({Server("s" + std::to_string(lines), 100 + lines)});
  text.resize(1024);
  Store(text);
  LogCapture logs;
  const std::vector<ServerDescriptor> servers = Servers();
  EXPECT_EQ(servers.size(), static_cast<size_t>(lines - 1));
  EXPECT_EQ(servers.back().name, "s" + std::to_string(lines - 2));
}

TEST_F(ServerRegistryTest, RefusesEntriesThatCannotBeReadBackOrForgeLines) {
  // spoil damages one part of a valid descriptor, and log is a piece of the error expected for it.
  // The name with a line feed would, if stored as it is, add a complete seven-field line for a
  // server "forged", with the real fields passing as ignored extras. The NUL case passes a length
  // because a plain C string would end at the NUL.
  const struct {
    const char* label;
    std::function<void(ServerDescriptor&)> spoil;
    const char* log;
  } cases[] = {
      {"empty name", [](ServerDescriptor& s) { s.name = ""; }, "the name is empty"},
      {"line feed in name", [](ServerDescriptor& s) { s.name = "x\nforged\tSOCKET:evil:1\t1\tSOCKET:evil:2\tSOCKET:evil:3\t1\t1"; },
       "tab, line break or NUL"},
      {"tab in name", [](ServerDescriptor& s) { s.name = "a\tb"; }, "tab, line break or NUL"},
      {"carriage return", [](ServerDescriptor& s) { s.name = "a\r"; }, "tab, line break or NUL"},
      {"NUL in name", [](ServerDescriptor& s) { s.name = std::string("a\0b", 3); }, "tab, line break or NUL"},
      {"line feed in address", [](ServerDescriptor& s) { s.address.address = "localhost:1\nx"; },
       "tab, line break or NUL"},
      {"tab in memory address", [](ServerDescriptor& s) { s.memoryEventAddress.address = "h:1\t"; },
       "tab, line break or NUL"},
      {"no memory address", [](ServerDescriptor& s) { s.memoryEventAddress = MessageAddress(); },
       "the memory event address is empty"},
      {"no address", [](ServerDescriptor& s) { s.address = MessageAddress(); }, "Failed to use empty MessageAddress"},
      {"logical heartbeat", [](ServerDescriptor& s) { s.heartbeatAddress.options = "x"; },
       "Failed to use logical MessageAddresses"},
  };
  ASSERT_TRUE(registry_->RegisterServer(Server("keep", 1), 1000));
  const std::string before = Block();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServerDescriptor s = Server("bad", 7);
    c.spoil(s);
    LogCapture logs;
    EXPECT_FALSE(registry_->RegisterServer(s, 1000));
    EXPECT_EQ(CountLogs(logs, c.log, LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(Block(), before);
  }
}

TEST_F(ServerRegistryTest, WaitsForAnotherProcessThatHoldsTheMutex) {
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 10), 1000));
  // The mutex is named after the registry, so the helper locks the one that registry_ waits for.
  // The lock is held until Release.
  testing::HoldingChild holder({"--create-mutex", registry_->GetName() + ".mutex", "--lock-mutex"});
  ASSERT_TRUE(holder.ready());
  std::vector<ServerDescriptor> servers;
  bool timedOut = false;
  EXPECT_FALSE(registry_->GetServers(servers, 100, &timedOut));
  EXPECT_TRUE(timedOut);
  // Reset so that the next check proves that RegisterServer sets the flag itself.
  timedOut = false;
  EXPECT_FALSE(registry_->RegisterServer(Server("b", 20), 20, &timedOut));
  EXPECT_TRUE(timedOut);
  holder.Release();
  // timedOut is still true from the refused registration, so this also checks that a successful
  // call clears it.
  EXPECT_TRUE(registry_->GetServers(servers, 1000, &timedOut));
  EXPECT_FALSE(timedOut);
  // "b" is absent: the registration that timed out did not take effect later.
  EXPECT_EQ(Names(servers), std::vector<std::string>{"a"});
}

TEST_F(ServerRegistryTest, ConcurrentRegistrationsLoseNothing) {
  // Two servers per child make twelve lines of 917 bytes together, which fit into the block. Seven
  // children would need 1077 bytes, and a registration would be refused for lack of room.
  constexpr int kChildren = 6;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      bool ok;
      {
        ServerRegistry registry(registry_->GetName());
        char byte;
        // Nothing is ever written to the pipe. The read returns 0 when the last write end is
        // closed, which is why a child closes its own copy first; otherwise it would wait for
        // itself forever.
        ok = ::read(gate[0], &byte, 1) == 0;  // all start when the gate closes
        for (int i = 0; i < 2 && ok; ++i) ok = registry.RegisterServer(Server("s" + std::to_string(c * 2 + i), 100 * (c * 2 + i) + 10), 10000);
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names = Names(Servers());
  // The stored order depends on which child got the mutex first, so the names are compared as
  // sorted lists. The expected list needs sorting too, because as text "s10" comes before "s2".
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 2 * kChildren; ++i) expected.push_back("s" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(ServerRegistryTest, AClosedRegistryFailsInsteadOfLookingEmpty) {
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 10), 1000));
  registry_->Uninitialize();
  std::vector<ServerDescriptor> servers{Server("stale", 1)};
  // Set to true so that the check below proves it was cleared: a closed registry must be
  // distinguishable from a busy one, and its failure must not leave the stale entry in the list.
  bool timedOut = true;
  EXPECT_FALSE(registry_->GetServers(servers, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(servers.empty());
  EXPECT_FALSE(registry_->RegisterServer(Server("b", 20), 0));
  EXPECT_FALSE(registry_->RemoveServer(Server("a", 10), 0));
}

TEST_F(ServerRegistryTest, RecoverKeepsTheListUsable) {
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 10), 1000));
  LogCapture logs(LOG_LEVEL_VERBOSE);
  registry_->Recover();
  EXPECT_EQ(CountLogs(logs, "Deleted server registry mutex", LOG_LEVEL_VERBOSE), 1);
  // Recover removes the mutex but not the list, and the registry can be read again without being
  // reopened.
  EXPECT_EQ(Names(Servers()), std::vector<std::string>{"a"});
}

TEST_F(ServerRegistryTest, RecoverBesideAReadingThreadLosesNoRead) {
  ASSERT_TRUE(registry_->RegisterServer(Server("a", 10), 1000));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!done) {
      std::vector<ServerDescriptor> servers;
      // A read that succeeds but does not return exactly the one registered server counts as
      // failed, so a list that looks empty during a recovery is noticed.
      const bool ok = registry_->GetServers(servers, 5000) && servers.size() == 1;
      ++(ok ? reads : failed);
    }
  });
  // The recoveries start once the reader has read and go on until it has
  // read many times more, so reads are known to overlap them.
  const auto waitForReads = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Failed reads count here as well, so a reader that gets nothing but errors ends the wait at
    // once and is reported by the check on failed.
    while (reads.load() + failed.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return reads.load() + failed.load() >= count;
  };
  ASSERT_TRUE(waitForReads(1)) << "the reader never read";
  const int readsBefore = reads.load() + failed.load();
  int recoveries = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both goals must be met before the loop ends: 200 recoveries and 50 further reads. With 3 reads
  // at the start it runs until there are 53. The deadline ends it regardless, and the checks below
  // then show which goal was missed.
  while ((recoveries < 200 || reads.load() + failed.load() < readsBefore + 50) &&
         std::chrono::steady_clock::now() < deadline) {
    registry_->Recover();
    ++recoveries;
  }
  // Must come before join, because the reader loops until it sees the flag. The counters are final
  // once join has returned.
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(recoveries, 200);
  EXPECT_GE(reads.load(), readsBefore + 50) << "too few reads during the recoveries";
  EXPECT_EQ(Names(Servers()), std::vector<std::string>{"a"});
}

TEST_F(ServerRegistryTest, TheProcessRegistryOutlivesStaticDestruction) {
  // A handler registered before the registry is first used runs after every
  // static object made later has been destroyed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static bool registered = false;
    // Exit handlers and static destructors run in reverse order of registration, so this handler
    // has to be installed before the first call of Get below. It ends the process with _exit, so
    // its own check decides the code that the parent sees.
    std::atexit([] {
      std::vector<ServerDescriptor> servers;
      const bool ok = ServerRegistry::Get().GetServers(servers, 1000) && servers.size() == 1 &&
                      servers[0].name == "exit";
      ::_exit(ok ? 0 : 1);
    });
    registered = ServerRegistry::Get().RegisterServer(Server("exit", 700), 1000);
    std::exit(registered ? 0 : 2);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The entry outlives the child in the process-wide block. Left there, it would turn up in the
  // later test that expects no running server.
  ServerRegistry::Get().RemoveServer(Server("exit", 700), 1000);
}

class ServerAddressTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a value left set would change the address
  // lookups of tests that run later.
  void TearDown() override {
    ::unsetenv("QV_VEK_ADDRESS");
    ::unsetenv("QV_VEK_NAME");
  }
};

TEST_F(ServerAddressTest, UserServerAddressFromTheEnvironment) {
  // Text that starts with a number is attached whole to "localhost:", even with a space in front
  // or letters behind, as in "5000abc". Other text needs a known type such as SOCKET in front.
  // Errors are counted per row, and "somehost:1" is expected to log two.
  const struct {
    const char* value;  // null: unset
    MessageAddress expected;
    int errors;
  } cases[] = {
      {nullptr, MessageAddress(), 0},
      {"5555", Socket(5555), 0},
      {" 5000", MessageAddress(T::SOCKET, "localhost: 5000"), 0},
      {"5000abc", MessageAddress(T::SOCKET, "localhost:5000abc"), 0},
      {"-5", MessageAddress(T::SOCKET, "localhost:-5"), 0},
      {"SOCKET:somehost:1", MessageAddress(T::SOCKET, "somehost:1"), 0},
      {"LOOPBACK:default", MessageAddress(T::LOOPBACK, "default"), 0},
      {"somehost:1", MessageAddress(), 2},
      {"99999999999", MessageAddress(), 1},
      {"NONE:5", MessageAddress(), 1},
      {"", MessageAddress(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("QV_VEK_ADDRESS", c.value, 1);
    } else {
      ::unsetenv("QV_VEK_ADDRESS");
    }
    LogCapture logs;
    EXPECT_EQ(ServerRegistry::GetUserServerAddress(), c.expected);
    EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_ERROR), c.errors);
    if (c.errors) {
      // The unset row expects no errors and so does not get here, where a null value could not be
      // joined to the text.
      EXPECT_EQ(CountLogs(logs, std::string("Invalid address or port for server: ") + c.value), 1);
    }
  }
}

TEST_F(ServerAddressTest, ServerAddressFromTheProcessRegistry) {
  LogCapture logs;
  // With no server registered and neither variable set, the result is the default port. This needs
  // the process-wide registry to be empty at the start.
  EXPECT_EQ(ServerRegistry::GetServerAddress(), Socket(17975));
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Server("first", 100), 1000));
  EXPECT_EQ(ServerRegistry::GetServerAddress(), Socket(100));
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Server("second", 200), 1000));
  // With two servers and no name given, the entry registered first is still used, and the choice
  // is reported as a warning.
  EXPECT_EQ(ServerRegistry::GetServerAddress(), Socket(100));
  EXPECT_EQ(CountLogs(logs, "More than one Kavrin server is running", LOG_LEVEL_WARNING), 1);
  ::setenv("QV_VEK_NAME", "second", 1);
  EXPECT_EQ(ServerRegistry::GetServerAddress(), Socket(200));
  ::setenv("QV_VEK_NAME", "third", 1);
  // A name that matches no entry gives no address at all; it does not fall back to the first
  // server or the default port.
  EXPECT_TRUE(ServerRegistry::GetServerAddress().IsNone());
  EXPECT_EQ(CountLogs(logs, "No running Kavrin server named 'third'", LOG_LEVEL_ERROR), 1);
  ::setenv("QV_VEK_ADDRESS", "LOOPBACK:x", 1);
  // QV_VEK_NAME is still "third" here, so this also shows that the address variable takes
  // precedence over the name.
  EXPECT_EQ(ServerRegistry::GetServerAddress(), MessageAddress(T::LOOPBACK, "x"));
  // The process-wide block lives in the per-user directory under its own name.
  EXPECT_TRUE(FileExists(GetUserConfigDirectory() + "VURORuraduve.memory_4096"));
}

}  // namespace
}  // namespace qv
