// Shutting the transport down while other threads are blocked in pipes: a
// receive without a poll limit wakes within one poll round of ShutdownPipes,
// disposal waits for the calls in flight without stopping the provider's
// other callers, and the manager's Cleanup ends blocked calls.
//
// Each test gives its blocked call a way out (a message or an answer) when
// the call does not end in time, so a fault fails the test instead of
// hanging it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "messageutils.h"
#include "rawzmqpeer.h"
#include "transportfixture.h"
#include "vek.pb.h"
#include "zmqmessagemanager.h"

namespace qv {
namespace {

using testing::Frames;
using testing::Header;
using testing::RawRepServer;
using testing::RawXPub;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not disturb the limits. The cast
// drops fractions: 199.9 ms counts as 199.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A call run on its own thread.
class BackgroundCall {
 public:
  // The thread starts at once and fulfils the promise when the call returns, which is what WaitMs
  // looks at. Calls here capture the test's locals by reference, so those locals must be declared
  // before the BackgroundCall. A call that throws ends the process, as nothing catches on that
  // thread.
  explicit BackgroundCall(std::function<void()> call)
      : done_(promise_.get_future()), thread_([this, call] {
          call();
          promise_.set_value();
        }) {}
  // Destroying a std::thread that is still joinable ends the process, so this also covers a test
  // that leaves early through an ASSERT.
  ~BackgroundCall() { Join(); }
  // True when the call ended within timeoutMs.
  bool WaitMs(int timeoutMs) {
    // Only looks at the future and never takes its value, so it can be asked again. A false result
    // leaves the call running.
    return done_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  }
  void Join() {
    // The check lets a test join explicitly and the destructor join again without harm.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The order of these members matters: they are built from top to bottom, and the thread must
  // come last because it uses promise_ as soon as it runs.
  std::promise<void> promise_;
  std::future<void> done_;
  std::thread thread_;
};

// A gate a raw server's script waits at, so a request stays unanswered
// until the test opens it.
class Gate {
 public:
  void Open() {
    // Setting the flag under the mutex keeps a waiter that has just found it false from missing
    // the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups and an Open that came before the Wait. The gate never
    // closes again, so later waits pass straight through.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// How long a blocked call may take to notice a shutdown.
constexpr int kWakeLimitMs = 200;
// How long a blocked call is left alone before the shutdown.
constexpr int kSettleMs = 100;

class ShutdownTest : public testing::TransportTest {
 protected:
  AMessagePipeEventListener* Listen(RawXPub& publisher) {
    AMessagePipeEventListener* listener =
        Provider()->GetEventListener(testing::SocketAddress(publisher.Port()), "blocked", true);
    if (listener == nullptr) return nullptr;
    listener->Subscribe("");
    // A ZeroMQ publisher drops messages nobody has subscribed to, so without this wait a rescue
    // message sent later could be lost. Null stands for a missing pipe as well as for a
    // subscription that never arrived.
    return publisher.WaitForSubscription("", 30000) ? listener : nullptr;
  }
};

TEST_F(ShutdownTest, ShutdownPipesWakesAListenerBlockedWithoutALimit) {
  RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  ASSERT_NE(listener, nullptr);
  std::atomic<bool> gotMessage{false};
  // Starts true, so the check below shows that a shutdown is not reported as a time-out. It needs
  // no atomic because it is read only after the join.
  bool timedOut = true;
  BackgroundCall receive([&] { gotMessage = listener->ReceiveNext(InfiniteTimeout, &timedOut) != nullptr; });
  // Gives the thread time to get into ReceiveNext. If the shutdown came first, the call would meet
  // a closed pipe and no blocked receive would have been woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Clock::time_point start = Clock::now();
  Provider()->ShutdownPipes();
  const bool woke = receive.WaitMs(kWakeLimitMs);
  // Taken before the rescue and the join, so neither adds to the measured time.
  const int64_t tookMs = MsSince(start);
  // Frees a receive that the shutdown did not end; otherwise the join below would wait for good.
  if (!woke) publisher.Send({Header("qv.vek.Rescue", "", 0), ""});
  receive.Join();
  EXPECT_TRUE(woke) << "still blocked " << kWakeLimitMs << " ms after ShutdownPipes";
  EXPECT_LT(tookMs, kWakeLimitMs);
  EXPECT_FALSE(gotMessage);
  EXPECT_FALSE(timedOut);
}

TEST_F(ShutdownTest, ShutdownPipesWakesARequestServerBlockedWithoutALimit) {
  AMessagePipeRequestReply* server =
      Provider()->GetRequestReplyServer(testing::SocketAddress(17975, "sparseDevice.blocked"), "");
  ASSERT_NE(server, nullptr);
  std::atomic<bool> gotMessage{false};
  BackgroundCall receive([&] { gotMessage = server->ReceiveNext(InfiniteTimeout, nullptr) != nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Clock::time_point start = Clock::now();
  Provider()->ShutdownPipes();
  const bool woke = receive.WaitMs(kWakeLimitMs);
  const int64_t tookMs = MsSince(start);
  // Connects only after the measurement, using the address the pipe still reports after the
  // shutdown.
  zmq::socket_t peer = testing::RawRequester(zmq_, server->GetAddress().GetPort());
  if (!woke) testing::SendFrames(peer, {"", "qv.vek.Rescue", ""});
  receive.Join();
  EXPECT_TRUE(woke) << "still blocked " << kWakeLimitMs << " ms after ShutdownPipes";
  EXPECT_LT(tookMs, kWakeLimitMs);
  EXPECT_FALSE(gotMessage);
}

TEST_F(ShutdownTest, ShutdownPipesWakesAClientWaitingForAReplyWithoutALimit) {
  // Declared before the server, whose script refers to it, so it is destroyed after the server.
  Gate gate;
  RawRepServer server(zmq_, [&](const Frames&, int) -> std::optional<Frames> {
    gate.Wait();
    return RawRepServer::Reply("qv.vek.Late", "");
  });
  AMessagePipeRequestReply* client = Provider()->GetRequestReplyClient(testing::SocketAddress(server.Port()), "c");
  ASSERT_NE(client, nullptr);
  std::unique_ptr<AMessage> request = client->CreateMessage();
  request->SetTypeName("qv.vek.Ping");
  ASSERT_TRUE(client->SendNext(request.get(), 2000, nullptr));
  // Makes sure the request has arrived and is held at the gate, so that the receive below waits
  // for a real outstanding reply.
  ASSERT_TRUE(server.WaitForRequests(1, 30000));
  std::atomic<bool> gotMessage{false};
  BackgroundCall receive([&] { gotMessage = client->ReceiveNext(InfiniteTimeout, nullptr) != nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Clock::time_point start = Clock::now();
  Provider()->ShutdownPipes();
  const bool woke = receive.WaitMs(kWakeLimitMs);
  const int64_t tookMs = MsSince(start);
  // Has to come before the join: the script can then return its late reply, which also frees a
  // client that the shutdown did not wake.
  gate.Open();
  receive.Join();
  EXPECT_TRUE(woke) << "still blocked " << kWakeLimitMs << " ms after ShutdownPipes";
  EXPECT_LT(tookMs, kWakeLimitMs);
  EXPECT_FALSE(gotMessage);
}

TEST_F(ShutdownTest, DisposingABlockedPipeReturnsAndHoldsUpNoOtherGetter) {
  RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  ASSERT_NE(listener, nullptr);
  std::atomic<bool> gotMessage{false};
  BackgroundCall receive([&] { gotMessage = listener->ReceiveNext(InfiniteTimeout, nullptr) != nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));

  const Clock::time_point start = Clock::now();
  // Runs on its own thread because the disposal waits for the blocked receive to end.
  BackgroundCall dispose([&] { Provider()->DisposePipe(listener); });
  // Give the disposal time to be waiting, then ask the provider for another
  // pipe from a third thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AMessagePipeEventSender* other = nullptr;
  BackgroundCall getter([&] { other = Provider()->GetEventSender(testing::LoopbackAddress("unrelated"), "", false); });
  const bool getterReturned = getter.WaitMs(kWakeLimitMs);
  const bool disposed = dispose.WaitMs(2 * kWakeLimitMs);
  // Counts from the start of the disposal and includes the wait for the getter: if the getter
  // takes 150 ms after the 20 ms pause, this is at least 170 even when the disposal was done
  // sooner.
  const int64_t disposeMs = MsSince(start);
  // A message ends the receive, and with it the disposal that waits for it.
  if (!disposed) publisher.Send({Header("qv.vek.Rescue", "", 0), ""});
  receive.Join();
  dispose.Join();
  getter.Join();
  EXPECT_TRUE(getterReturned) << "GetEventSender waited behind the disposal";
  EXPECT_TRUE(disposed) << "DisposePipe still blocked behind the receive";
  EXPECT_LT(disposeMs, 2 * kWakeLimitMs);
  EXPECT_FALSE(gotMessage);
  EXPECT_NE(other, nullptr);
}

TEST_F(ShutdownTest, DisposingARequestPipeEndsTheExchangeAndTheOneWaitingBehindIt) {
  // The first exchange is never answered; the second thread waits for the
  // pipe behind it. Disposal ends both.
  Gate gate;
  RawRepServer server(zmq_, [&](const Frames&, int) -> std::optional<Frames> {
    gate.Wait();
    // Even with the gate open no answer is sent, so only the disposal can end the exchanges.
    return std::nullopt;
  });
  AMessagePipeRequestReply* client = Provider()->GetRequestReplyClient(testing::SocketAddress(server.Port()), "c");
  ASSERT_NE(client, nullptr);
  std::atomic<int> succeeded{0};
  // Both threads run this on the same client. The counter is atomic because either may raise it.
  const auto exchange = [&] {
    vek::ServerHeartbeat request;
    request.set_address("x");
    vek::ServerHeartbeat reply;
    if (MessageUtils::SendReceive(client, request, &reply, InfiniteTimeout)) ++succeeded;
  };
  BackgroundCall first(exchange);
  // Starts the second exchange only when the first one's request has reached the server, so it is
  // certain which of them waits behind the other.
  ASSERT_TRUE(server.WaitForRequests(1, 30000));
  BackgroundCall second(exchange);
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Clock::time_point start = Clock::now();
  BackgroundCall dispose([&] { Provider()->DisposePipe(client); });
  const bool disposed = dispose.WaitMs(2 * kWakeLimitMs);
  const int64_t disposeMs = MsSince(start);
  // The exchanges get a further limit each, counted from here and not from the start of the
  // disposal.
  const bool firstEnded = first.WaitMs(kWakeLimitMs);
  const bool secondEnded = second.WaitMs(kWakeLimitMs);
  gate.Open();
  first.Join();
  second.Join();
  dispose.Join();
  EXPECT_TRUE(disposed);
  EXPECT_LT(disposeMs, 2 * kWakeLimitMs);
  EXPECT_TRUE(firstEnded);
  EXPECT_TRUE(secondEnded);
  // Both calls returned, but neither may claim a reply.
  EXPECT_EQ(succeeded, 0);
}

TEST_F(ShutdownTest, ShutdownPipesEndsAPollOfReadersWithoutALimit) {
  RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener = Listen(publisher);
  ASSERT_NE(listener, nullptr);
  ReaderMessages out;
  // The wait goes through the context's poll instead of a pipe's own receive. The poll thread
  // fills out, which the test reads only after the join.
  BackgroundCall poll([&] { context_->PollReaders({listener}, out, InfiniteTimeout, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Clock::time_point start = Clock::now();
  Provider()->ShutdownPipes();
  const bool woke = poll.WaitMs(kWakeLimitMs);
  const int64_t tookMs = MsSince(start);
  if (!woke) publisher.Send({Header("qv.vek.Rescue", "", 0), ""});
  poll.Join();
  EXPECT_TRUE(woke) << "PollReaders still waiting " << kWakeLimitMs << " ms after ShutdownPipes";
  EXPECT_LT(tookMs, kWakeLimitMs);
  EXPECT_TRUE(out.empty());
}

// The process-wide manager, with a publisher in a ZeroMQ context of the
// test's own (so it is not ended by the manager's Cleanup).
class ManagerShutdownTest : public ::testing::Test {
 protected:
  // Runs after the test's own Cleanup too, so a repeated Cleanup has to work. It also clears the
  // context made at the end of the test, since the manager lives as long as the process.
  void TearDown() override { ZMQMessageManager::Instance().Cleanup(); }
  zmq::context_t zmq_;
};

TEST_F(ManagerShutdownTest, CleanupEndsABlockedReceiveAndCompletes) {
  ZMQMessageManager& manager = ZMQMessageManager::Instance();
  AMessageContext* context = manager.GetMessageContext(testing::SocketAddress(17975));
  ASSERT_NE(context, nullptr);
  RawXPub publisher(zmq_);
  AMessagePipeEventListener* listener =
      context->GetPipeProvider()->GetEventListener(testing::SocketAddress(publisher.Port()), "", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  ASSERT_TRUE(publisher.WaitForSubscription("", 30000));
  std::atomic<bool> gotMessage{false};
  BackgroundCall receive([&] { gotMessage = listener->ReceiveNext(InfiniteTimeout, nullptr) != nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const Clock::time_point start = Clock::now();
  BackgroundCall cleanup([&] { manager.Cleanup(); });
  const bool completed = cleanup.WaitMs(1000);
  const int64_t tookMs = MsSince(start);
  // The publisher's context is not the manager's, so it can still send when Cleanup is stuck.
  if (!completed) publisher.Send({Header("qv.vek.Rescue", "", 0), ""});
  receive.Join();
  cleanup.Join();
  EXPECT_TRUE(completed) << "Cleanup still blocked behind the receive";
  EXPECT_LT(tookMs, 1000);
  EXPECT_FALSE(gotMessage);
  // Cleanup leaves the manager without a ZeroMQ context; the request below must bring it back into
  // use.
  EXPECT_EQ(manager.GetZMQContext(), nullptr);
  // The manager starts over.
  AMessageContext* fresh = manager.GetMessageContext(testing::SocketAddress(17975));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->GetPipeProvider()->GetEventSender(testing::LoopbackAddress("again"), "", false), nullptr);
}

}  // namespace
}  // namespace qv
