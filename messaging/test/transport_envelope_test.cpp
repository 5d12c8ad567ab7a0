/*
 * Checks the two message envelope classes and the event header functions in memory, with no
 * connection set up. The envelope tests compare ToString with text built by hand and reach the
 * payload through a base class pointer. The header tests pin the bytes: type name, zero byte,
 * channel name, zero byte, then a four-byte id, lowest byte first. Any other length or shape must
 * be refused.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "eventheader.h"
#include "transportfixture.h"
#include "zmqmessage.h"

namespace qv {
namespace {

// Formats the pointer with the stream's own rules, since its printed form differs between standard
// libraries.
std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

TEST(EnvelopeTest, NewEnvelopesAreEmpty) {
  ZMQMessage message;
  EXPECT_EQ(message.GetTypeName(), "<unset>");
  EXPECT_EQ(message.GetPayload().size(), 0u);
  EXPECT_TRUE(message.sender.empty());
  EXPECT_EQ(message.ToString(), Address(&message) + ": (<unset>)\n\t\n\t");

  ZMQChannelMessage event;
  EXPECT_EQ(event.GetTypeName(), "<unset>");
  EXPECT_EQ(event.GetChannelId(), 0u);
  EXPECT_EQ(event.GetChannelName(), "");
  EXPECT_EQ(event.ToString(), Address(&event) + ": (<unset>) -> " + " : 0\n\t\n\t");
}

TEST(EnvelopeTest, ToStringShowsFieldsAndDump) {
  ZMQMessage message;
  message.SetTypeName("qv.vek.Error");
  // The literal is split because "\xffa" would be read as one hex escape; the payload is four
  // bytes.
  message.GetPayload().rebuild("\x0a\x20\xff" "a", 4);
  const std::string dump = " 0a 20 ff 61\n\t. .a";
  EXPECT_EQ(message.ToString(), Address(&message) + ": (qv.vek.Error)\n\t" + dump);
  std::ostringstream streamed;
  streamed << static_cast<const AMessage&>(message);
  EXPECT_EQ(streamed.str(), message.ToString());

  ZMQChannelMessage event;
  event.SetTypeName("T");
  event.SetChannelName("C");
  // Ids print as signed 32-bit numbers: 0xFFFFFFFF shows as -1, although GetChannelId is unsigned.
  const struct {
    uint32_t id;
    const char* printed;
  } ids[] = {{7, "7"}, {0x80000000u, "-2147483648"}, {0xFFFFFFFFu, "-1"}};
  for (const auto& c : ids) {
    event.SetChannelId(c.id);
    event.GetPayload().rebuild("\x0a\x20\xff" "a", 4);
    EXPECT_EQ(event.ToString(), Address(&event) + ": (T) -> C : " + c.printed + "\n\t" + dump);
  }
}

TEST(EnvelopeTest, PayloadHolderIsFoundBehindBothClasses) {
  ZMQMessage message;
  ZMQChannelMessage event;
  EXPECT_EQ(ZMQPayloadOf(static_cast<AMessage*>(&message)), &message.GetPayload());
  EXPECT_EQ(ZMQPayloadOf(static_cast<AMessage*>(&event)), &event.GetPayload());
  EXPECT_EQ(ZMQPayloadOf(static_cast<AMessage*>(nullptr)), nullptr);
}

TEST(EventHeaderTest, WritesTheWireLayout) {
  const std::string type = "qv.ch.HelloDataEvent";
  // 20 type bytes + 1 + 2 channel bytes + 1 + 4 id bytes = 28.
  ASSERT_EQ(EventHeaderSize(type, "ch"), 28u);
  std::string out(28, 'x');
  WriteEventHeader(&out[0], type, "ch", 258);
  // The explicit length keeps the embedded zero bytes; 258 is 0x0102, hence 02 01 00 00.
  EXPECT_EQ(out, type + std::string("\0ch\0\x02\x01\x00\x00", 8));

  std::string empty(EventHeaderSize("qv.vek.X", ""), 'x');
  ASSERT_EQ(empty.size(), 14u);
  WriteEventHeader(&empty[0], "qv.vek.X", "", 0xA1B2C3D4u);
  EXPECT_EQ(empty, std::string("qv.vek.X\0\0\xD4\xC3\xB2\xA1", 14));
}

TEST(EventHeaderTest, ParsesExactlyThatLayout) {
  std::string type, channel;
  uint32_t id = 0;
  const std::string good = testing::Header("qv.ch.HelloDataEvent", "ch", 258);
  ASSERT_TRUE(ParseEventHeader(good.data(), good.size(), &type, &channel, &id));
  EXPECT_EQ(type, "qv.ch.HelloDataEvent");
  EXPECT_EQ(channel, "ch");
  EXPECT_EQ(id, 258u);
  const std::string noChannel = testing::Header("", "", 0xFFFFFFFFu);
  // The outputs still hold the previous result, so empty names show that they are overwritten.
  ASSERT_TRUE(ParseEventHeader(noChannel.data(), noChannel.size(), &type, &channel, &id));
  EXPECT_EQ(type, "");
  EXPECT_EQ(channel, "");
  EXPECT_EQ(id, 0xFFFFFFFFu);

  const std::string bad[] = {
      good.substr(0, good.size() - 1),  // one byte short
      good + "x",                       // one byte long
      std::string("qv.x\0chan\x01\x02\x03\x04", 13),  // no second 0x00
      "no terminators at all",
      std::string("t\0\0\0\0\0\0", 7) + "z",  // second NUL too early: five bytes after it
      "",
  };
  for (const std::string& b : bad) {
    // Reset for each case: a refused header must leave the caller's type untouched.
    type = "keep";
    EXPECT_FALSE(ParseEventHeader(b.data(), b.size(), &type, &channel, &id)) << b.size();
    EXPECT_EQ(type, "keep");
  }
}

}  // namespace
}  // namespace qv
