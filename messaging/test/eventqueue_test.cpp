/*
 * Checks the path of an event from a publisher's socket to its handler. A monitor reads events
 * from a listener into a queue that keeps them in arrival order for each type, and a dispatcher
 * takes them from such a queue and calls the handlers registered for their type. The queue and
 * dispatcher tests feed in events built in memory. The monitor tests use real ZeroMQ sockets, and
 * their fixtures wait until the subscription has reached the publisher, because events sent before
 * that would be dropped.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "eventdispatcher.h"
#include "eventmonitor.h"
#include "eventqueue.h"
#include "logcount.h"
#include "rawzmqpeer.h"
#include "steadyclock.h"
#include "transportfixture.h"

namespace qv {
namespace {

using testing::Header;
using testing::LogCapture;

std::unique_ptr<AMessage> Event(const std::string& type, const std::string& payload = "") {
  auto event = std::make_unique<ZMQChannelMessage>();
  event->SetTypeName(type);
  event->GetPayload().rebuild(payload.data(), payload.size());
  return event;
}

std::vector<std::string> Payloads(const EventQueue::EventList& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(testing::PayloadText(*e));
  return out;
}

TEST(EventQueueTest, KeepsArrivalOrderPerType) {
  EventQueue queue;
  queue.QueueEvent(Event("A", "a1"));
  queue.QueueEvent(Event("B", "b1"));
  queue.QueueEvent(Event("A", "a2"));
  queue.QueueEvent(Event("A", "a3"));
  EXPECT_EQ(Payloads(queue.TakeAllEvents("A")), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_TRUE(queue.TakeAllEvents("A").empty());
  // A type without events gives null and leaves the other types alone: b1 is still there for the
  // next take.
  EXPECT_EQ(queue.TakeNextEvent("C"), nullptr);
  // "" takes from the first type that has events: only B is left.
  EventQueue::EventPtr b = queue.TakeNextEvent("");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(testing::PayloadText(*b), "b1");
  EXPECT_EQ(queue.TakeNextEvent(""), nullptr);

  queue.QueueEvent(Event("A", "a4"));
  queue.QueueEvent(Event("A", "a5"));
  EXPECT_EQ(Payloads(queue.TakeAllEvents("")), (std::vector<std::string>{"a4", "a5"}));
  queue.QueueEvent(Event("B", "b2"));
  queue.Clear();
  EXPECT_EQ(queue.TakeNextEvent(""), nullptr);
}

TEST(EventQueueTest, TakenEventsOutliveTheQueue) {
  EventQueue::EventPtr kept;
  {
    EventQueue queue;
    queue.QueueEvent(Event("A", "x"));
    // The taken pointer keeps the event alive on its own, so its payload can be read after the
    // queue is gone.
    kept = queue.TakeNextEvent("A");
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(testing::PayloadText(*kept), "x");
}

class EventMonitorTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    // The publisher comes first because the listener's address is made from its port.
    publisher_ = std::make_unique<testing::RawXPub>(zmq_);
    listener_ = Provider()->GetEventListener(testing::SocketAddress(publisher_->Port()), "", true);
    ASSERT_NE(listener_, nullptr);
    listener_->Subscribe("");
    ASSERT_TRUE(publisher_->WaitForSubscription("", 30000));
  }
  void Publish(const std::string& type, const std::string& payload = "") {
    publisher_->Send({Header(type, "", 0), payload});
  }

  std::unique_ptr<testing::RawXPub> publisher_;
  // A plain pointer obtained from the provider; the fixture does not delete it.
  AMessagePipeEventListener* listener_ = nullptr;
};

TEST_F(EventMonitorTest, WaitForEventTakesItsTypeAndKeepsTheRest) {
  EventMonitor monitor(listener_);
  Publish("B", "b1");
  // Moves b1 into the monitor's queue, so that b2 has to line up behind it while the wait for A
  // reads on.
  ASSERT_TRUE(monitor.ConsumeEvents(2000));
  Publish("B", "b2");
  Publish("A", "a1");
  EventQueue::EventPtr a = monitor.WaitForEvent("A", 30000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(testing::PayloadText(*a), "a1");
  EXPECT_EQ(Payloads(monitor.GetQueue().TakeAllEvents("B")), (std::vector<std::string>{"b1", "b2"}));

  // Already queued: no wait at all, even with timeout 0.
  Publish("C", "c1");
  ASSERT_TRUE(monitor.ConsumeEvents(2000));
  ASSERT_NE(monitor.WaitForEvent("C", 0), nullptr);
}

TEST_F(EventMonitorTest, WaitForEventGivesUpAtTheDeadline) {
  EventMonitor monitor(listener_);
  LogCapture logs(LOG_LEVEL_WARNING);
  // This event is there to be read during the wait for A. It must be queued, but neither satisfy
  // the wait nor end it early.
  Publish("B");
  const int64_t start = SteadyClockNs();
  EXPECT_EQ(monitor.WaitForEvent("A", 100), nullptr);
  EXPECT_GE(SteadyClockNs() - start, 100 * 1000000LL);
  EXPECT_NE(monitor.GetQueue().TakeNextEvent("B"), nullptr);
  // A quiet period is no error.
  EXPECT_TRUE(monitor.ConsumeEvents(10));
  EXPECT_EQ(monitor.WaitForEvent("A", 0), nullptr);
  EXPECT_TRUE(testing::AllMessages(logs).empty());
  // A timeout that cannot become a deadline still waits and returns.
  Publish("A", "late");
  EventQueue::EventPtr a = monitor.WaitForEvent("A", InfiniteTimeout);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(testing::PayloadText(*a), "late");
}

TEST_F(EventMonitorTest, ShutDownListenerEndsTheWait) {
  EventMonitor monitor(listener_);
  Provider()->ShutdownPipes();
  LogCapture logs(LOG_LEVEL_WARNING);
  // A shut-down pipe gives false, while a quiet period gives true; this is how a caller can tell
  // that no more events will come. With an infinite timeout the test would hang if the shutdown
  // did not end the wait.
  EXPECT_FALSE(monitor.ConsumeEvents(InfiniteTimeout));
  EXPECT_EQ(monitor.WaitForEvent("A", InfiniteTimeout), nullptr);
  EXPECT_TRUE(testing::AllMessages(logs).empty());
}

TEST_F(EventMonitorTest, AMalformedEventDoesNotEndTheWait) {
  EventMonitor monitor(listener_);
  LogCapture logs;
  std::thread publish([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    publisher_->Send({"garbage"});       // one frame where two belong
    publisher_->Send({"garbage", "x"});  // a header of the wrong shape
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Publish("A", "awaited");
  });
  // Taken after the thread has started, so the awaited event, sent about 400 ms into that thread,
  // can seem to come a little sooner. The lower bound is therefore 350 ms, which still lies well
  // past the malformed messages at about 100 ms. The upper bound shows that the wait ended with
  // the event and not at its 30 s deadline.
  const int64_t start = SteadyClockNs();
  EventQueue::EventPtr a = monitor.WaitForEvent("A", 30000);
  const int64_t tookMs = (SteadyClockNs() - start) / 1000000;
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  publish.join();
  ASSERT_NE(a, nullptr) << "the wait ended after " << tookMs << " ms";
  EXPECT_EQ(testing::PayloadText(*a), "awaited");
  EXPECT_GE(tookMs, 350);
  EXPECT_LT(tookMs, 3000);
  // Each malformed message gives exactly one error of its own kind, and neither is reported as a
  // failure of the wait itself.
  EXPECT_EQ(testing::CountLogs(logs, "expected MORE after frame", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(testing::CountLogs(logs, "invalid event message frame", LOG_LEVEL_ERROR), 1);
  EXPECT_EQ(testing::CountLogs(logs, "Error on event listener waiting for events"), 0);
}

// A publisher on inproc whose queue has no limit, so a flood arrives whole.
class EventFloodTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    publisher_ = std::make_unique<testing::RawXPub>(zmq_, "inproc://flood", 0);
    listener_ = Provider()->GetEventListener(testing::LoopbackAddress("flood"), "", true);
    ASSERT_NE(listener_, nullptr);
    listener_->Subscribe("");
    ASSERT_TRUE(publisher_->WaitForSubscription("", 30000));
  }
  void Publish(const std::string& type, const std::string& payload) {
    publisher_->Send({Header(type, "", 0), payload});
  }
  void Flood(const std::string& type, int count) {
    for (int i = 0; i < count; ++i) Publish(type, std::to_string(i));
  }

  std::unique_ptr<testing::RawXPub> publisher_;
  AMessagePipeEventListener* listener_ = nullptr;
};

TEST_F(EventFloodTest, ConsumeEventsTakesAtMostTenThousandEventsPerCall) {
  EventMonitor monitor(listener_);
  Flood("B", 10005);
  ASSERT_TRUE(monitor.ConsumeEvents(2000));
  // Of the 10005 events sent, the first call stops at its limit of 10000 and leaves 5 for the
  // second.
  EXPECT_EQ(monitor.GetQueue().TakeAllEvents("B").size(), 10000u);
  ASSERT_TRUE(monitor.ConsumeEvents(2000));
  EXPECT_EQ(monitor.GetQueue().TakeAllEvents("B").size(), 5u);
}

TEST_F(EventFloodTest, TheMonitorsQueueDropsTheOldestEventsBeyondTenThousand) {
  EventMonitor monitor(listener_);
  LogCapture logs(LOG_LEVEL_WARNING);
  Publish("A", "oldest");
  Flood("B", 10000);
  Publish("A", "newest");
  // 10002 events were sent. This call takes "oldest" and B 0 to 9998, exactly 10000, so the queue
  // is full but nothing is dropped yet.
  ASSERT_TRUE(monitor.ConsumeEvents(2000));
  EXPECT_EQ(testing::CountLogs(logs, "dropped"), 0);
  ASSERT_TRUE(monitor.ConsumeEvents(2000));
  // The second call adds B 9999 and "newest", which push out "oldest" and B 0, the two oldest
  // whatever their type. One warning covers both drops. B 1 to 9999 remain, 9999 events.
  EXPECT_EQ(testing::CountLogs(logs, "Event queue full (10000 events): dropped the 2 oldest", LOG_LEVEL_WARNING), 1);
  EXPECT_EQ(Payloads(monitor.GetQueue().TakeAllEvents("A")), (std::vector<std::string>{"newest"}));
  const EventQueue::EventList b = monitor.GetQueue().TakeAllEvents("B");
  ASSERT_EQ(b.size(), 9999u);
  EXPECT_EQ(testing::PayloadText(*b.front()), "1");
  EXPECT_EQ(testing::PayloadText(*b.back()), "9999");
}

TEST(EventQueueTest, ABoundedQueueDropsTheOldestOfAnyType) {
  EventQueue queue(3);
  queue.QueueEvent(Event("A", "a1"));
  queue.QueueEvent(Event("B", "b1"));
  queue.QueueEvent(Event("A", "a2"));
  // The bound of 3 counts the events of all types together; a1, b1 and a2 just fill it.
  EXPECT_EQ(queue.TakeDroppedCount(), 0u);
  queue.QueueEvent(Event("B", "b2"));  // a1 goes
  queue.QueueEvent(Event("C", "c1"));  // b1 goes
  EXPECT_EQ(queue.TakeDroppedCount(), 2u);
  // Reading the count resets it to zero, so a drop is reported only once.
  EXPECT_EQ(queue.TakeDroppedCount(), 0u);
  EXPECT_EQ(Payloads(queue.TakeAllEvents("A")), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(Payloads(queue.TakeAllEvents("B")), (std::vector<std::string>{"b2"}));
  // Taking makes room again.
  queue.QueueEvent(Event("A", "a3"));
  // Taking a2 and b2 left only c1, so a3 and a4 bring the queue back to exactly 3 without a drop.
  queue.QueueEvent(Event("A", "a4"));
  EXPECT_EQ(queue.TakeDroppedCount(), 0u);
  EXPECT_EQ(Payloads(queue.TakeAllEvents("C")), (std::vector<std::string>{"c1"}));
}

TEST(EventDispatcherTest, CallsEveryHandlerAndAndsTheAnswers) {
  // nullptr will do here, because the events are handed straight to DispatchEvent.
  EventDispatcher dispatcher(nullptr);
  std::vector<std::string> calls;
  auto no = std::make_shared<EventHandler>([&](AMessage* m) { calls.push_back("no:" + m->GetTypeName()); return false; });
  auto yes = std::make_shared<EventHandler>([&](AMessage* m) { calls.push_back("yes:" + m->GetTypeName()); return true; });
  dispatcher.RegisterHandler("A", no);
  const EventHandlerToken token = dispatcher.RegisterHandler("A", yes);
  EXPECT_EQ(token.typeName, "A");
  EXPECT_EQ(token.handler, yes);

  std::unique_ptr<AMessage> a = Event("A");
  // The false from the first handler decides the result but does not keep the second from being
  // called.
  EXPECT_FALSE(dispatcher.DispatchEvent(a.get()));
  EXPECT_EQ(calls, (std::vector<std::string>{"no:A", "yes:A"}));
  std::unique_ptr<AMessage> other = Event("Z");
  // No handler is registered for Z, so nothing refuses the event and the answer is true.
  EXPECT_TRUE(dispatcher.DispatchEvent(other.get()));

  // Registered twice, unregistered once: one registration stays.
  dispatcher.UnregisterHandler("A", no);
  dispatcher.RegisterHandler("A", yes);
  // The handlers for A go from no, yes to yes, then to yes, yes, and this call takes one of the
  // two away. Handlers are matched by the identity of the shared object, which is why the copy in
  // the next call removes nothing.
  dispatcher.UnregisterHandler(token);
  dispatcher.UnregisterHandler("A", std::make_shared<EventHandler>(*yes));  // another object: no match
  calls.clear();
  EXPECT_TRUE(dispatcher.DispatchEvent(a.get()));
  EXPECT_EQ(calls, (std::vector<std::string>{"yes:A"}));

  dispatcher.RegisterHandler("E", std::make_shared<EventHandler>());
  std::unique_ptr<AMessage> e = Event("E");
  // An empty function is called like any other handler, and its exception reaches the caller.
  EXPECT_THROW(dispatcher.DispatchEvent(e.get()), std::bad_function_call);
}

TEST(EventDispatcherTest, ProcessEventsTakesOnlyRegisteredTypes) {
  EventDispatcher dispatcher(nullptr);
  std::vector<std::string> calls;
  dispatcher.RegisterHandler("B", std::make_shared<EventHandler>([&](AMessage* m) {
    calls.push_back(testing::PayloadText(*m));
    return testing::PayloadText(*m) != "b2";
  }));
  dispatcher.RegisterHandler("A", std::make_shared<EventHandler>([&](AMessage* m) {
    calls.push_back(testing::PayloadText(*m));
    return true;
  }));
  auto dropped = std::make_shared<EventHandler>([](AMessage*) { return true; });
  // D is registered and then left without handlers. The type still counts as known: its event is
  // taken from the queue below although nothing handles it.
  dispatcher.RegisterHandler("D", dropped);
  dispatcher.UnregisterHandler("D", dropped);

  EventQueue queue;
  for (auto [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"B", "b1"}, {"U", "u1"}, {"A", "a1"}, {"B", "b2"}, {"D", "d1"}, {"B", "b3"}}) {
    queue.QueueEvent(Event(type, payload));
  }
  LogCapture logs;
  // False because the handler refused b2; b3 is still handled after it.
  EXPECT_FALSE(dispatcher.ProcessEvents(queue));
  // Events are handled type by type, not in overall arrival order: a1 comes before b1 although it
  // arrived later and its handler was registered later. Within B the arrival order holds.
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "b2", "b3"}));
  EXPECT_EQ(testing::CountLogs(logs, "Failed to process event message B", LOG_LEVEL_ERROR), 1);
  // U never had a handler, so its event stays in the queue for someone else to take.
  EXPECT_EQ(Payloads(queue.TakeAllEvents("U")), (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(queue.TakeAllEvents("D").empty());
  EXPECT_EQ(queue.TakeNextEvent(""), nullptr);
}

}  // namespace
}  // namespace qv
