/*
 * Checks how the process-wide message manager picks a server address and hands out message
 * contexts. The tests share one manager and one server registry, so the fixture clears both, and
 * the environment variable, after each test. Address lookup is driven by registering servers or
 * setting the variable, then comparing the result and the captured log counts. The context test
 * goes on to open pipes through a context's provider and expects a cleanup to drop them.
 */
#include "zmqmessagemanager.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "logcount.h"
#include "serverregistry.h"
#include "transportfixture.h"
#include "zmqmessagepipeprovider.h"

namespace qv {
namespace {

using testing::CountLogs;
using testing::LogCapture;
using testing::SocketAddress;
using T = MessageAddressType;

// Uses three consecutive ports from the one given: 41000 yields 41000, 41001 and 41002. Servers
// registered together therefore need base ports at least three apart to share no address.
ServerDescriptor Vek(const std::string& name, int port) {
  ServerDescriptor s;
  s.name = name;
  s.address = SocketAddress(port);
  s.pid = 1;
  s.heartbeatAddress = SocketAddress(port + 1);
  s.memoryEventAddress = SocketAddress(port + 2);
  return s;
}

class ManagerTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even when an ASSERT ended the test early, so a failing test does not leak
  // servers or contexts into the next one.
  void TearDown() override {
    ::unsetenv("QV_VEK_ADDRESS");
    manager_.Cleanup();
    // Leave the registry as found, so the tests also pass in one process.
    std::vector<ServerDescriptor> servers;
    if (ServerRegistry::Get().GetServers(servers, 1000)) {
      for (const ServerDescriptor& server : servers) ServerRegistry::Get().RemoveServer(server, 1000);
    }
  }
  ZMQMessageManager& manager_ = ZMQMessageManager::Instance();
};

TEST_F(ManagerTest, WellKnownAddresses) {
  EXPECT_EQ(manager_.GetLoopbackAddress().ToString(), "LOOPBACK:default");
  EXPECT_EQ(manager_.GetDefaultServerAddress().ToString(), "SOCKET:localhost:17975");
  EXPECT_EQ(manager_.GetNullAddress().ToString(), "NONE:");
  EXPECT_EQ(&ZMQMessageManager::Instance(), &manager_);
}

TEST_F(ManagerTest, ServerAddressFromTheEnvironment) {
  // Port 41000 differs from both the 5000 in the table and the default 17975, so a result shows
  // which source it came from.
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Vek("vek", 41000), 1000));
  const struct {
    const char* value;
    MessageAddress expected;
    // Error logs expected for the value: 0 when it is used, 1 when only the final rejection is
    // logged, 2 when the address parser complains as well. In both error cases the registered
    // server wins.
    int errors;
  } cases[] = {
      {"SOCKET:localhost:5000", SocketAddress(5000), 0},
      {"5000", SocketAddress(5000), 0},
      {" 5000", MessageAddress(T::SOCKET, "localhost: 5000"), 0},
      {"5000abc", MessageAddress(T::SOCKET, "localhost:5000abc"), 0},
      {"localhost:5000", SocketAddress(41000), 2},  // not an address, not a port: the registry
      {"99999999999", SocketAddress(41000), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("QV_VEK_ADDRESS", c.value, 1);
    LogCapture logs;
    // The same manager is asked on each pass without a cleanup between, so the variable has to be
    // read again on each call.
    EXPECT_EQ(manager_.GetServerAddress(), c.expected);
    EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_ERROR), c.errors);
    if (c.errors == 2) {
      EXPECT_EQ(CountLogs(logs, std::string("Invalid MessageAddress: ") + c.value), 1);
    }
    if (c.errors > 0) {
      EXPECT_EQ(CountLogs(logs, std::string("Invalid address or port for server: ") + c.value), 1);
    }
  }
}

TEST_F(ManagerTest, ServerAddressFromTheRegistry) {
  LogCapture logs;
  // With an empty registry the default address is returned; one server replaces it, and a second
  // makes the choice ambiguous and brings the default back.
  EXPECT_EQ(manager_.GetServerAddress(), SocketAddress(17975));
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Vek("one", 41000), 1000));
  EXPECT_EQ(manager_.GetServerAddress(), SocketAddress(41000));
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Vek("two", 42000), 1000));
  EXPECT_EQ(manager_.GetServerAddress(), SocketAddress(17975));
  EXPECT_EQ(CountLogs(logs, "More than one VEK is running: set QV_VEK_ADDRESS to select one", LOG_LEVEL_WARNING),
            1);
}

TEST_F(ManagerTest, OneContextPerAddress) {
  const MessageAddress vek = SocketAddress(17975);
  // Must come before the first GetMessageContext call: a plain find creates nothing, and the
  // ZeroMQ context does not exist until a message context is requested.
  EXPECT_EQ(manager_.FindMessageContext(vek), nullptr);
  EXPECT_EQ(manager_.GetZMQContext(), nullptr);
  AMessageContext* context = manager_.GetMessageContext(vek);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(manager_.GetMessageContext(SocketAddress(17975)), context);
  EXPECT_EQ(manager_.FindMessageContext(vek), context);
  EXPECT_EQ(context->GetAddress(), vek);
  // Same port but a logical name, so it counts as another address with its own message context.
  // Both still share one ZeroMQ context, which inproc endpoints need in order to reach each other.
  AMessageContext* logical = manager_.GetMessageContext(SocketAddress(17975, "x"));
  ASSERT_NE(logical, nullptr);
  EXPECT_NE(logical, context);
  zmq::context_t* zmqContext = manager_.GetZMQContext();
  ASSERT_NE(zmqContext, nullptr);
  EXPECT_EQ(static_cast<ZMQMessageContext*>(logical)->GetZMQContext(), zmqContext);
  EXPECT_EQ(static_cast<ZMQMessageContext*>(context)->GetZMQContext(), zmqContext);
  EXPECT_EQ(zmqContext->get(zmq::ctxopt::io_threads), 1);
  EXPECT_EQ(zmqContext->get(zmq::ctxopt::max_sockets), 1023);
  EXPECT_EQ(manager_.FindMessageContext(manager_.GetLoopbackAddress()), nullptr);

  // Cleanup closes every pipe and the ZeroMQ context; the manager starts over.
  ASSERT_NE(context->GetPipeProvider()->GetEventSender(manager_.GetLoopbackAddress(), "", false), nullptr);
  manager_.Cleanup();
  EXPECT_EQ(manager_.FindMessageContext(vek), nullptr);
  EXPECT_EQ(manager_.GetZMQContext(), nullptr);
  AMessageContext* fresh = manager_.GetMessageContext(vek);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->GetPipeProvider()->GetEventSender(manager_.GetLoopbackAddress(), "", false), nullptr);
  AMessagePipeRequestReply* client = fresh->GetPipeProvider()->GetRequestReplyClient(vek, "device");
  ASSERT_NE(client, nullptr);
  // The "device" argument does not become the sender identity; that one is the registry's own
  // identity.
  EXPECT_EQ(client->senderIdentity, ServerRegistry::Get().identity);
}

}  // namespace
}  // namespace qv
