/*
 * Exercises the circular buffer through overwriting, popping from both ends, resizing and
 * clearing. Most tests store an element type that counts its live instances, so they check both
 * which values come out and whether the buffer released the rest. The fixture resets that count
 * and captures log output before each test, then expects a count of zero afterwards. Helpers push
 * and build inclusive number ranges, which keeps the expected contents short.
 */
#include "circularbuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json_testsupport.h"

namespace qv {
namespace {

// Counts live instances, so a leak or a double release shows as a wrong
// count (ASan adds the rest).
struct Tracked {
  static int live;
  int value = 0;
  explicit Tracked(int v = 0) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  // A moved-from object is still destroyed later, so the move constructor must count its new
  // instance just as the copy constructor does.
  Tracked(Tracked&& other) noexcept : value(other.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
};
int Tracked::live = 0;

class CircularBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::live = 0;
    logs_ = std::make_unique<testing::LogCapture>(LOG_LEVEL_TRACE);
  }
  void TearDown() override {
    logs_.reset();
    EXPECT_EQ(Tracked::live, 0);
  }

  std::vector<std::string> Warnings() const { return logs_->Warnings(); }

  // The held values, oldest first, taken out of the buffer.
  static std::vector<int> Drain(CircularBuffer<Tracked>& buffer) {
    std::vector<int> values;
    // This local counts as live too, but is gone on return, so callers can compare the count right
    // after draining.
    Tracked item;
    while (buffer.Pop(item)) values.push_back(item.value);
    return values;
  }

  static void PushRange(CircularBuffer<Tracked>& buffer, int first, int last) {
    // A range whose last value is below its first pushes nothing; the resize cases use this when
    // no values follow.
    for (int v = first; v <= last; ++v) buffer.Push(Tracked(v));
  }

  std::unique_ptr<testing::LogCapture> logs_;
};

std::vector<int> Range(int first, int last) {
  std::vector<int> values;
  for (int v = first; v <= last; ++v) values.push_back(v);
  return values;
}

TEST_F(CircularBufferTest, FullBufferOverwritesTheOldestAndKeepsOrder) {
  {
    CircularBuffer<Tracked> buffer(20);
    PushRange(buffer, 1, 21);
    EXPECT_TRUE(buffer.IsFull());
    EXPECT_EQ(buffer.Count(), 20u);
    // The temporaries are gone by now, so 20 means that the overwritten value was released and
    // each held one exists once.
    EXPECT_EQ(Tracked::live, 20);
    EXPECT_EQ(Drain(buffer), Range(2, 21));
    EXPECT_TRUE(buffer.IsEmpty());

    // Wrapped many times over: still the newest capacity values in order.
    PushRange(buffer, 1, 95);
    // The newest 20 of 95 values start at 95 - 20 + 1 = 76.
    EXPECT_EQ(Drain(buffer), Range(76, 95));
    // Three values stay behind on purpose, to give the destructor something to release.
    PushRange(buffer, 1, 3);
  }
  // The destructor releases what is still held.
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(CircularBufferTest, PopTakesTheOldestAndPopLatestTheNewest) {
  CircularBuffer<Tracked> buffer(4);
  Tracked item(-1);
  EXPECT_FALSE(buffer.Pop(item));
  EXPECT_FALSE(buffer.PopLatest(item));
  // A failed pop must leave the output argument untouched, hence the distinctive -1.
  EXPECT_EQ(item.value, -1);

  PushRange(buffer, 1, 6);  // wrapped: holds 3 4 5 6
  ASSERT_TRUE(buffer.PopLatest(item));
  EXPECT_EQ(item.value, 6);
  ASSERT_TRUE(buffer.Pop(item));
  EXPECT_EQ(item.value, 3);
  buffer.Push(Tracked(7));
  // Taking 6 and 3 left 4 and 5; the new 7 must follow them although the newest slot was just
  // vacated.
  EXPECT_EQ(Drain(buffer), (std::vector<int>{4, 5, 7}));
}

TEST_F(CircularBufferTest, ResizeKeepsTheNewestValuesInOrder) {
  struct Case {
    uint64_t from;
    int pushed;  // values 1..pushed
    uint64_t to;
    int pushedAfter;  // further values pushed after the resize
    std::vector<int> expected;
  };
  // In the first row 25 pushes into 20 slots leave 6 to 25, and shrinking to 5 keeps 21 to 25. In
  // the last row 4 to 9 shrink to 8 and 9, then pushing 10 drops the 8.
  const Case cases[] = {
      {20, 25, 5, 0, Range(21, 25)},                 // full and wrapped, shrunk
      {3, 2, 50, 0, Range(1, 2)},                    // grown
      {4, 0, 9, 2, Range(1, 2)},                     // empty
      {3, 3, 50, 47, Range(1, 50)},                  // grown, then filled without loss
      {3, 3, 50, 48, Range(2, 51)},                  // one more drops the oldest
      {6, 9, 2, 1, (std::vector<int>{9, 10})},        // shrunk below count, then pushed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " with " << c.pushed);
    CircularBuffer<Tracked> buffer(c.from);
    PushRange(buffer, 1, c.pushed);
    buffer.Resize(c.to);
    EXPECT_EQ(buffer.Capacity(), c.to);
    PushRange(buffer, c.pushed + 1, c.pushed + c.pushedAfter);
    EXPECT_EQ(Drain(buffer), c.expected);
    // The buffer is still in scope here, so a popped slot must not keep an instance alive.
    EXPECT_EQ(Tracked::live, 0);
  }
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(CircularBufferTest, RefusedResizesAndZeroCapacityWarn) {
  CircularBuffer<Tracked> buffer(0);
  EXPECT_EQ(buffer.Capacity(), kDefaultCircularBufferCapacity);
  PushRange(buffer, 1, 3);
  buffer.Resize(0);
  // The zero capacity fell back to 20, so this asks for the current size and is refused.
  buffer.Resize(20);
  EXPECT_EQ(buffer.Capacity(), 20u);
  EXPECT_EQ(Drain(buffer), Range(1, 3));
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "Zero capacity passed to circular buffer. Using the default of 20 instead.",
                            "Resize ignored. Reason: capacity is zero",
                            "Resize ignored. Reason: new capacity is identical to current",
                        }));
}

TEST_F(CircularBufferTest, ClearReleasesEverythingAndStartsOver) {
  CircularBuffer<std::shared_ptr<int>> buffer(3);
  auto value = std::make_shared<int>(5);
  for (int i = 0; i < 5; ++i) buffer.Push(value);
  // Five pushes into three slots leave three references, plus the local one.
  EXPECT_EQ(value.use_count(), 4);
  buffer.Clear();
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(buffer.IsEmpty());
  // A cleared buffer must accept new values and return them as usual.
  buffer.Push(std::make_shared<int>(9));
  std::shared_ptr<int> out;
  ASSERT_TRUE(buffer.Pop(out));
  EXPECT_EQ(*out, 9);
}

}  // namespace
}  // namespace qv
