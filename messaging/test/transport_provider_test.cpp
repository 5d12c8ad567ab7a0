/*
 * Exercises the pipe provider over real ZeroMQ sockets: which requests share a pipe, how addresses
 * turn into endpoints and ports, which socket options are set, and what happens when a pipe cannot
 * be created. The base fixture supplies the provider, its context and the ZeroMQ context, while
 * two helpers here reach the ZeroMQ side behind the general interfaces. Tests mostly ask the
 * provider for a pipe, then inspect its address, its socket or the captured logs. Disposal and
 * cleanup are followed by new requests, to show what the provider has forgotten.
 */
#include <gtest/gtest.h>

#include "logcount.h"
#include "remotedevicehandler.h"
#include "transportfixture.h"
#include "zmqmessagepipeeventsender.h"
#include "zmqmessagepipeprovider.h"

namespace qv {
namespace {

using testing::LogCapture;
using testing::LoopbackAddress;
using testing::SocketAddress;
using T = MessageAddressType;

class ProviderTest : public testing::TransportTest {
 protected:
  // The cast is unchecked, so it holds only while the fixture's provider really is a
  // ZMQMessagePipeProvider.
  ZMQMessagePipeProvider& Zmq() { return static_cast<ZMQMessagePipeProvider&>(*Provider()); }

  // The pipe must not be null, since it is dereferenced first. A pipe of another implementation
  // makes the reference cast throw std::bad_cast, which fails the test instead of yielding a bad
  // socket.
  static zmq::socket_t* SocketOf(AMessagePipe* pipe) {
    return dynamic_cast<ZMQMessagePipeBase&>(*pipe).GetSocket();
  }
};

TEST_F(ProviderTest, OnePipePerAddressIdentityAndKind) {
  const MessageAddress address = LoopbackAddress("default", "x");
  AMessagePipeEventListener* a = Provider()->GetEventListener(address, "a", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Provider()->GetEventListener(address, "a", false), a);  // connect only matters once
  AMessagePipeEventListener* b = Provider()->GetEventListener(address, "b", true);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_NE(SocketOf(b), SocketOf(a));
  EXPECT_EQ(a->GetAddress(), b->GetAddress());
  EXPECT_EQ(a->GetContext(), context_.get());
  EXPECT_EQ(Provider()->GetContext(), context_.get());

  // Address and identity equal those of listener a, so only the kind of pipe tells the two apart.
  // The casts below bring both to their common base, where the pointers can be compared.
  AMessagePipeEventSender* sender = Provider()->GetEventSender(address, "a", false);
  ASSERT_NE(sender, nullptr);
  EXPECT_NE(static_cast<AMessagePipe*>(sender), static_cast<AMessagePipe*>(a));
}

TEST_F(ProviderTest, EverySocketRefusesMessagesOverTwoHundredFiftySixMebibytes) {
  // An event sender takes nothing longer than a subscription from its peers.
  constexpr int64_t kLimit = int64_t{256} << 20;
  // The server comes first because the client connects to the address the server reports, which
  // carries the port actually bound and not necessarily 17975.
  AMessagePipeRequestReply* server = Provider()->GetRequestReplyServer(SocketAddress(17975, "limits"), "");
  ASSERT_NE(server, nullptr);
  AMessagePipeRequestReply* client = Provider()->GetRequestReplyClient(server->GetAddress(), "c");
  AMessagePipeEventSender* sender = Provider()->GetEventSender(LoopbackAddress("limits"), "", false);
  AMessagePipeEventListener* listener = Provider()->GetEventListener(LoopbackAddress("limits"), "", true);
  ASSERT_TRUE(client && sender && listener);
  // The element type is spelled out because the three pointers have different types, and a plain
  // braced list could not deduce one.
  for (AMessagePipe* pipe : std::initializer_list<AMessagePipe*>{server, client, listener}) {
    EXPECT_EQ(SocketOf(pipe)->get(zmq::sockopt::maxmsgsize), kLimit);
  }
  EXPECT_EQ(SocketOf(sender)->get(zmq::sockopt::maxmsgsize), ZMQMessagePipeEventSender::MaxUpstreamBytes);
  // A request socket opened again after an unanswered request keeps it.
  std::unique_ptr<AMessage> request = client->CreateMessage();
  request->SetTypeName("qv.vek.Ping");
  ASSERT_TRUE(client->SendNext(request.get(), 1000, nullptr));
  // Kept only to compare pointers. A ZeroMQ request socket must receive a reply before it sends
  // again, so the second send, with no reply read, needs a new socket. Options belong to a socket,
  // so the size limit has to be applied again to the new one.
  zmq::socket_t* first = SocketOf(client);
  request->SetTypeName("qv.vek.Ping");
  ASSERT_TRUE(client->SendNext(request.get(), 1000, nullptr));
  ASSERT_NE(SocketOf(client), first);
  EXPECT_EQ(SocketOf(client)->get(zmq::sockopt::maxmsgsize), kLimit);
}

TEST_F(ProviderTest, LogicalSocketNamesGetAStableLoopbackPort) {
  const MessageAddress logical = SocketAddress(17975, "sparseDevice.D");
  AMessagePipeRequestReply* server = Provider()->GetRequestReplyServer(logical, "");
  ASSERT_NE(server, nullptr);
  // The port is read back from the server, as the logical name does not fix it. The checks after
  // this show that the choice sticks: asking for the server again, or resolving the name, gives
  // the same port.
  const int port = server->GetAddress().GetPort();
  EXPECT_GT(port, 0);
  EXPECT_EQ(server->GetAddress(), SocketAddress(port));
  EXPECT_EQ(Provider()->GetRequestReplyServer(logical, ""), server);
  EXPECT_EQ(Provider()->Resolve(logical, false), SocketAddress(port));
  // Bound on the loopback interface only, advertised as localhost.
  EXPECT_EQ(SocketOf(server)->get(zmq::sockopt::last_endpoint), "tcp://127.0.0.1:" + std::to_string(port));
  // ZeroMQ counts this in milliseconds, so a blocked send gives up after one minute.
  EXPECT_EQ(SocketOf(server)->get(zmq::sockopt::sndtimeo), 60000);
  EXPECT_TRUE(server->senderIdentity.empty());
  EXPECT_EQ(server->localIdentity, "");

  // A concrete address resolves to itself.
  EXPECT_EQ(Provider()->Resolve(SocketAddress(17975), true), SocketAddress(17975));

  // Cleanup forgets the pipes and the ports chosen so far.
  Provider()->Cleanup();
  // The new port may or may not equal the old one, so only the address type is checked here. The
  // server created next must then bind exactly the port this call settled on.
  const MessageAddress again = Provider()->Resolve(logical, false);
  EXPECT_EQ(again.type, T::SOCKET);
  AMessagePipeRequestReply* second = Provider()->GetRequestReplyServer(logical, "");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetAddress(), again);
}

TEST_F(ProviderTest, ClientsConnectToTheAddressItself) {
  // Nothing listens on this port in the test. A ZeroMQ connect over tcp completes in the
  // background, so the client pipe is still created.
  AMessagePipeRequestReply* client = Provider()->GetRequestReplyClient(SocketAddress(17975), "device");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(SocketOf(client)->get(zmq::sockopt::rcvtimeo), 60000);
  // With zero linger, closing the socket drops unsent messages, so an absent server cannot hold up
  // the shutdown of the ZeroMQ context.
  EXPECT_EQ(SocketOf(client)->get(zmq::sockopt::linger), 0);
  EXPECT_EQ(client->GetAddress(), SocketAddress(17975));
  EXPECT_EQ(client->localIdentity, "device");
  EXPECT_EQ(Zmq().MakeEndpoint(client->GetAddress()), "tcp://localhost:17975");
}

TEST_F(ProviderTest, Endpoints) {
  // Resolving changes a loopback address: host "default" with name "x" gives "default?x" before
  // and "default.x" after, and an empty host becomes "_". Types without a ZeroMQ transport give an
  // empty endpoint.
  const struct {
    MessageAddress address;
    const char* endpoint;
  } cases[] = {
      {LoopbackAddress("default", "x"), "inproc://default?x"},
      {Provider()->Resolve(LoopbackAddress("default", "x"), false), "inproc://default.x"},
      {Provider()->Resolve(LoopbackAddress("", "x"), false), "inproc://_.x"},
      {Provider()->Resolve(LoopbackAddress("default"), false), "inproc://default"},
      {SocketAddress(5), "tcp://localhost:5"},
      {MessageAddress(T::SOCKET, "17976"), "tcp://17976"},
      {MessageAddress(T::IPC, "name"), ""},
      {MessageAddress(T::NONE, "x"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Zmq().MakeEndpoint(c.address), c.endpoint) << c.address;

  // Only a tcp endpoint whose whole host is localhost, followed by a port, is rewritten for
  // binding. The mylocalhost row catches a plain substring replacement, and the inproc row one
  // that ignores the scheme.
  const struct {
    const char* in;
    const char* out;
  } binds[] = {
      {"tcp://localhost:5", "tcp://127.0.0.1:5"},  {"tcp://otherhost:5", "tcp://otherhost:5"},
      {"tcp://mylocalhost:5", "tcp://mylocalhost:5"}, {"inproc://localhost:5", "inproc://localhost:5"},
      {"tcp://localhost", "tcp://localhost"},
  };
  for (const auto& b : binds) EXPECT_EQ(ZMQMessagePipeProvider::BindEndpoint(b.in), b.out);
}

TEST_F(ProviderTest, ParseHostPort) {
  // The last colon splits the text, so "h:1:2" is host "h:1" and port 2. A missing host becomes
  // localhost and a missing colon means port 17975, but a colon with no number after it is
  // refused. Digits count up to the first other character, and the result must lie in 1 to 65535.
  // The last row is 2^32 - 5, the value -5 takes when wrapped to 32 bits.
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"localhost:17975", true, "localhost", 17975}, {"h:1:2", true, "h:1", 2},
      {":80", true, "localhost", 80},                {"somehost", true, "somehost", 17975},
      {"", true, "localhost", 17975},                {"h:65535", true, "h", 65535},
      {"h:5000abc", true, "h", 5000},                {"h:0", false, "", 0},
      {"h:", false, "", 0},                          {"h:abc", false, "", 0},
      {"h:65536", false, "", 0},                     {"h:-5", false, "", 0},
      {"h:4294967291", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    std::string host;
    // No row expects 99, so a successful parse that forgets to set the port is caught.
    uint32_t port = 99;
    EXPECT_EQ(ZMQMessagePipeProvider::ParseHostPort(c.text, host, port), c.ok);
    EXPECT_EQ(testing::CountLogs(logs, std::string("Invalid port in ") + c.text, LOG_LEVEL_ERROR), c.ok ? 0 : 1);
    // On failure the outputs are left unchecked, so callers should not rely on them.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST_F(ProviderTest, AddressesWithoutTransportGiveNoPipe) {
  LogCapture logs;
  const MessageAddress none[] = {MessageAddress(T::IPC, "pipe", "x"), MessageAddress(), SocketAddress(0),
                                 MessageAddress(T::SOCKET, "localhost:70000")};
  for (const MessageAddress& address : none) {
    SCOPED_TRACE(address.ToString());
    EXPECT_EQ(Provider()->GetEventListener(address, "", true), nullptr);
    EXPECT_EQ(Provider()->GetEventSender(address, "", false), nullptr);
    EXPECT_EQ(Provider()->GetRequestReplyClient(address, ""), nullptr);
    EXPECT_EQ(Provider()->GetRequestReplyServer(address, ""), nullptr);
    EXPECT_TRUE(Provider()->Resolve(address, false).IsNone());
  }
  // Port 0 is reported once per request: four attempts to get a pipe and one Resolve make five.
  // The address with port 70000 logs a different text and is not counted.
  EXPECT_EQ(testing::CountLogs(logs, "Invalid port in localhost:0", LOG_LEVEL_ERROR), 5);
  EXPECT_EQ(testing::CountLogs(logs, "socket", LOG_LEVEL_ERROR), 0);  // no socket was even tried
}

TEST_F(ProviderTest, ABusyConcretePortIsRetriedAndNotReplaced) {
  // Occupies a port for the whole test; it has to stay in scope until the last check, or the port
  // would become free.
  zmq::socket_t holder(zmq_, zmq::socket_type::pub);
  holder.set(zmq::sockopt::linger, 0);
  holder.bind("tcp://127.0.0.1:*");
  const int port = std::stoi(holder.get(zmq::sockopt::last_endpoint).substr(16));
  const MessageAddress busy = SocketAddress(port);

  // The message for each try is logged at verbose level, so the capture has to start that low to
  // see it.
  LogCapture logs(LOG_LEVEL_VERBOSE);
  EXPECT_EQ(Provider()->GetEventSender(busy, "", false), nullptr);
  // The address appears twice because a concrete address resolves to itself.
  const std::string retry = "failed to create event server socket for " + busy.ToString() + " (" +
                            busy.ToString() + ") #";
  // Tries are numbered 0 to 4, each logged once; the single error after them gives the total of 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::CountLogs(logs, retry + std::to_string(i) + ":", LOG_LEVEL_VERBOSE), 1) << i;
  EXPECT_EQ(testing::CountLogs(logs, "Failed to create event server socket for " + busy.ToString() + " after 5 tries",
                       LOG_LEVEL_ERROR),
            1);
  // The address keeps its own port.
  EXPECT_EQ(Provider()->Resolve(busy, false), busy);
}

TEST_F(ProviderTest, DisposeForgetsOnePipe) {
  AMessagePipeEventListener* listener = Provider()->GetEventListener(LoopbackAddress("a"), "", true);
  AMessagePipeEventSender* sender = Provider()->GetEventSender(LoopbackAddress("b"), "", false);
  ASSERT_TRUE(listener && sender);
  AMessagePipe* pipe = listener;  // the pipe part, as a caller keeps it
  Provider()->DisposePipe(pipe);
  // Capture starts after the first disposal, so the one warning counted belongs to the second
  // call. From here the test uses the old pointer only as a value to look up and never
  // dereferences it.
  LogCapture logs;
  Provider()->DisposePipe(pipe);
  EXPECT_EQ(testing::CountLogs(logs, "Can't find the message pipe in the reverse map", LOG_LEVEL_WARNING), 1);
  // The sender lives on; a new listener for the same key is a new pipe.
  EXPECT_EQ(Provider()->GetEventSender(LoopbackAddress("b"), "", false), sender);
  // Only non-null is checked: the allocator may place the new pipe where the old one was, so
  // comparing pointers would prove nothing.
  EXPECT_NE(Provider()->GetEventListener(LoopbackAddress("a"), "", true), nullptr);
  Provider()->Cleanup();
  // Disposing of one pipe and then cleaning up the rest must leave no stale entry in either
  // direction of the pipe maps.
  EXPECT_EQ(testing::CountLogs(logs, "Maps are not empty"), 0);
}

TEST_F(ProviderTest, PipeKeyHash) {
  const PipeKey key{MessageAddress(T::SOCKET, "a"), "a"};
  // Unsigned 64-bit arithmetic wraps, so the product and sum are well defined however large the
  // address hash is.
  const uint64_t expected = MessageAddressHash::Hash(key.address) * 111 + 0xaf63dc4c8601ec8cULL;
  EXPECT_EQ(PipeKeyHash::Hash(key), expected);
  // The outer parentheses are needed because the preprocessor does not group by braces and would
  // split the macro argument at the commas.
  EXPECT_FALSE(key == (PipeKey{MessageAddress(T::SOCKET, "a"), "b"}));
  EXPECT_TRUE(key == (PipeKey{MessageAddress(T::SOCKET, "a"), "a"}));
}

}  // namespace
}  // namespace qv
