/*
 * Checks a bounded queue of shared data holders, first on one thread and then between a producer
 * and a consumer. Integers wrapped in protobuf messages stand for the data, so what comes out can
 * be compared by value. The helpers wrap an int, unwrap it and turn a whole taken list into ints;
 * the tests push ascending numbers, so a dropped value shows as a gap.
 */
#include "circularbufferdataqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "channeldata.h"
#include "channels.pb.h"
#include "logcount.h"

namespace qv {
namespace {

using Holder = ProtoMessageDataTemplate<ch::IntegerChannelDataEvent>;

std::shared_ptr<IData> Value(int v) {
  auto holder = std::make_shared<Holder>();
  holder->message.set_value(v);
  return holder;
}

int ValueOf(const std::shared_ptr<IData>& data) { return static_cast<const Holder&>(*data).message.value(); }

std::vector<int> ValuesOf(const std::list<std::shared_ptr<IData>>& list) {
  std::vector<int> values;
  for (const auto& data : list) values.push_back(ValueOf(data));
  return values;
}

// The default capacity works out at 20: of 22 values pushed, 3 is the oldest left, and 19 remain
// once it is popped. Pushes 21 and 22 each drop one value and log one line.
TEST(ChannelQueue, FullQueueDropsTheOldestAndSaysSoOncePerPush) {
  testing::LogCapture logs(LOG_LEVEL_VERBOSE);
  CircularBufferDataQueue queue;
  EXPECT_EQ(queue.Capacity(), ObserverQueueCapacity);
  std::weak_ptr<IData> first;
  for (int v = 1; v <= 22; ++v) {
    auto value = Value(v);
    if (v == 1) first = value;
    queue.PushNewData(value);
  }
  EXPECT_TRUE(first.expired());  // the dropped holder is released
  EXPECT_EQ(testing::CountLogs(logs, "Observer buffer full - older data will be discarded.", LOG_LEVEL_VERBOSE), 2);
  EXPECT_EQ(ValueOf(queue.Pop()), 3);
  EXPECT_EQ(queue.Count(), 19u);
}

TEST(ChannelQueue, PopLatestPopAndTakeAll) {
  CircularBufferDataQueue queue;
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_EQ(queue.PopLatest(), nullptr);
  for (int v : {1, 2, 3}) queue.PushNewData(Value(v));
  EXPECT_EQ(ValueOf(queue.PopLatest()), 3);
  EXPECT_EQ(ValueOf(queue.Pop()), 1);

  std::list<std::shared_ptr<IData>> taken{Value(0)};
  EXPECT_TRUE(queue.TakeAll(taken));  // appended after what the list held
  // PopLatest took 3 and Pop took 1, so only 2 is appended after the 0.
  EXPECT_EQ(ValuesOf(taken), (std::vector<int>{0, 2}));
  EXPECT_FALSE(queue.TakeAll(taken));
  EXPECT_EQ(ValuesOf(taken), (std::vector<int>{0, 2}));

  for (int v : {4, 5, 6}) queue.PushNewData(Value(v));
  queue.Clear();
  EXPECT_EQ(queue.Count(), 0u);
  queue.Resize(2);
  for (int v : {7, 8, 9}) queue.PushNewData(Value(v));
  taken.clear();
  EXPECT_TRUE(queue.TakeAll(taken));
  EXPECT_EQ(ValuesOf(taken), (std::vector<int>{8, 9}));
}

TEST(ChannelQueue, OneThreadFillsWhileAnotherDrains) {
  CircularBufferDataQueue queue(8);
  constexpr int kValues = 20000;
  std::atomic<bool> done{false};
  std::vector<int> seen;
  std::thread drainer([&] {
    std::list<std::shared_ptr<IData>> batch;
    while (true) {
      // The flag must be read before the queue is emptied. If it was already true, all pushes are
      // over and an empty take means nothing is left; read afterwards, a last value pushed in
      // between would be missed.
      const bool last = done.load();
      batch.clear();
      if (queue.TakeAll(batch)) {
        for (int v : ValuesOf(batch)) seen.push_back(v);
      } else if (last) {
        break;
      }
    }
  });
  for (int v = 1; v <= kValues; ++v) queue.PushNewData(Value(v));
  done = true;
  drainer.join();
  // Values may be dropped, never reordered or duplicated; the last one
  // always arrives.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kValues);
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace qv
