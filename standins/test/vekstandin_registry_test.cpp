// The stand-in Vek's registry entry, in-process and as the vek-standin
// executable: written at start, found by the project's registry code with
// the same address text as QV_VEK_ADDRESS, removed at exit, also when the
// executable gets SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process.h"
#include "rawclient.h"
#include "serverregistry.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace qv {
namespace standins {
namespace {

std::optional<ServerDescriptor> EntryOfPid(uint32_t pid) {
  std::vector<ServerDescriptor> servers;
  if (!ServerRegistry::Get().GetServers(servers, 5000)) return std::nullopt;
  for (const ServerDescriptor& server : servers) {
    if (server.pid == pid) return server;
  }
  return std::nullopt;
}

TEST(VekRegistryTest, TheEntryIsFoundByAddressAndNameAndRemovedAtStop) {
  auto vek = std::make_unique<VekStandIn>();
  ASSERT_TRUE(vek->Start());
  ServerDescriptor found;
  ASSERT_TRUE(ServerRegistry::Get().FindServerByAddress(vek->Address(), found, 5000));
  EXPECT_EQ(found.name, "VekStandIn");
  EXPECT_EQ(found.address.ToString(), vek->RequestAddress());
  EXPECT_EQ(found.heartbeatAddress.ToString(), vek->HeartbeatAddress());
  EXPECT_EQ(found.memoryEventAddress.ToString(), vek->MemoryEventAddress());
  EXPECT_EQ(found.pid, Process::GetCurrentProcessId());
  EXPECT_EQ(found.protocol, 1);
  EXPECT_EQ(found.minimumProtocol, 1);

  // A device's own lookup: QV_VEK_ADDRESS with the same text pins the same server.
  const std::string environment = vek->ClientEnvironment().at(0);
  // rfind at position 0 is a prefix test. It is fatal because substr(15) below cuts off exactly
  // the 15 characters of "QV_VEK_ADDRESS=" and would otherwise yield a wrong address.
  ASSERT_EQ(environment.rfind("QV_VEK_ADDRESS=", 0), 0u);
  ::setenv("QV_VEK_ADDRESS", environment.substr(15).c_str(), 1);
  EXPECT_EQ(ServerRegistry::GetServerAddress(), found.address);
  ::unsetenv("QV_VEK_ADDRESS");

  // Destroying the object, with no call to Stop(), must be enough to remove the entry.
  vek.reset();
  EXPECT_FALSE(ServerRegistry::Get().FindServerByName("VekStandIn", found, 5000));
}

#ifdef QV_VEK_STANDIN_PATH
// The parameter is the signal number to send.
class VekExecutableTest : public ::testing::TestWithParam<int> {};

TEST_P(VekExecutableTest, RemovesItsEntryAndExitsCleanlyOnTheSignal) {
  Process child = ProcessFactory({QV_VEK_STANDIN_PATH, "--heartbeat-ms", "100"}).CaptureOutput().Spawn();
  std::optional<ServerDescriptor> entry;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child writes its entry some time after Spawn returns, so poll every 10 ms for up to 10
  // seconds. The assignment inside the condition keeps the entry that ended the loop.
  while (!(entry = EntryOfPid(child.GetPid())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The streamed part is evaluated only on failure: it kills the child, which would otherwise keep
  // running, and shows its stderr.
  ASSERT_TRUE(entry.has_value()) << child.Kill().stderrText;
  EXPECT_EQ(entry->name, "VekStandIn");

  // It serves requests at the registered address.
  zmq::context_t zmq(1);
  testing::RawClient client(zmq, entry->address.GetPort());
  const auto reply = client.Call(vek::Ping());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, "qv.vek.Ping.Reply");
  // KillServer is refused with an error and must not end the child, since the signal below has to
  // find it running.
  const auto unsupported = client.Call(vek::KillServer());
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_EQ(unsupported->type, "qv.vek.Error");

  ASSERT_EQ(::kill(static_cast<pid_t>(child.GetPid()), GetParam()), 0);
  const ProcessResult result = child.Wait(30000);
  // Exited with code 0 means main returned normally; a process killed by the signal's default
  // action would not end this way.
  EXPECT_EQ(result.state, ProcessState::Exited);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_FALSE(EntryOfPid(child.GetPid()).has_value());
  EXPECT_NE(result.stdoutText.find("not the real Vek"), std::string::npos);
  // The executable prints a non-empty summary between type and arrow, so this text also requires
  // that a Ping has none.
  EXPECT_NE(result.stdoutText.find("qv.vek.Ping -> qv.vek.Ping.Reply"), std::string::npos) << result.stdoutText;
  EXPECT_NE(result.stdoutText.find("qv.vek.KillServer -> qv.vek.Error"), std::string::npos);
  EXPECT_NE(result.stdoutText.find("heartbeats sent"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, VekExecutableTest, ::testing::Values(SIGTERM, SIGINT));

TEST(VekExecutableHelpTest, SaysItIsAStandInAndRefusesBadArguments) {
  ProcessResult help = ProcessFactory({QV_VEK_STANDIN_PATH, "--help"}).CaptureOutput().Spawn().Wait(30000);
  EXPECT_EQ(help.exitCode, 0u);
  EXPECT_NE(help.stdoutText.find("stand-in for the Vek"), std::string::npos);
  EXPECT_NE(help.stdoutText.find("not the real server"), std::string::npos);
  // "--port x" fails on its value and "--bogus x" on its name; both end in the usage error, exit
  // code 2.
  for (const char* bad : {"--port", "--bogus"}) {
    ProcessResult refused = ProcessFactory({QV_VEK_STANDIN_PATH, bad, "x"}).CaptureOutput().Spawn().Wait(30000);
    EXPECT_EQ(refused.exitCode, 2u) << bad;
  }
}
#endif

}  // namespace
}  // namespace standins
}  // namespace qv
