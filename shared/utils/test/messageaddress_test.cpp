/*
 * Pins down the text form of MessageAddress, its port and local-endpoint queries, and its equality
 * and hash. Text is cut at the first ':' into a type name and a rest, and the rest at the first
 * '?' into address and options; printing joins the parts again. Most tests walk a table of cases,
 * and the parsing test also captures the log to see which texts are reported as errors.
 */
#include "messageaddress.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "logcount.h"

namespace qv {
namespace {

using T = MessageAddressType;

// One text with the fields expected from it, and whether parsing it logs an error.
struct ParseCase {
  const char* text;
  T type;
  const char* address;
  const char* options;
  const char* printed;  // ToString of the parse
  bool logsError;
};

TEST(MessageAddressTest, ParsesTextForms) {
  // A bare "17975" has no ':' and gives NONE quietly, while an unknown name before the ':' gives
  // NONE with an error. Names must match whole and in case, so "socket:x" and "SOCKETS:x" are
  // unknown. In "SOCKET:h:1?a?b" the later separators stay in the parts: address "h:1", options
  // "a?b". A '?' with nothing behind it is dropped when printed.
  const ParseCase cases[] = {
      {"", T::NONE, "", "", "NONE:", false},
      {"17975", T::NONE, "", "", "NONE:", false},
      {"localhost:17975", T::NONE, "", "", "NONE:", true},
      {"socket:x", T::NONE, "", "", "NONE:", true},
      {"SOCKETS:x", T::NONE, "", "", "NONE:", true},
      {"SOCKET:", T::SOCKET, "", "", "SOCKET:", false},
      {"NONE:abc", T::NONE, "abc", "", "NONE:abc", false},
      {"SOCKET:localhost:17975", T::SOCKET, "localhost:17975", "", "SOCKET:localhost:17975", false},
      {"SOCKET:h:1?", T::SOCKET, "h:1", "", "SOCKET:h:1", false},
      {"SOCKET:h:1?a?b", T::SOCKET, "h:1", "a?b", "SOCKET:h:1?a?b", false},
      {"LOOPBACK:default", T::LOOPBACK, "default", "", "LOOPBACK:default", false},
      {"LOOPBACK:?x", T::LOOPBACK, "", "x", "LOOPBACK:?x", false},
      {"IPC:pipe:name", T::IPC, "pipe:name", "", "IPC:pipe:name", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so the counts below belong to this one parse.
    testing::LogCapture logs;
    const MessageAddress a = MessageAddress::FromString(c.text);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.address, c.address);
    EXPECT_EQ(a.options, c.options);
    EXPECT_EQ(a.ToString(), c.printed);
    EXPECT_EQ(testing::CountLogs(logs, std::string("Invalid MessageAddress: ") + c.text, LOG_LEVEL_ERROR),
              c.logsError ? 1 : 0);
    // Together with the count above this shows that the error is the only record at warning level
    // or worse.
    EXPECT_EQ(testing::CountSevere(logs, LOG_LEVEL_WARNING), c.logsError ? 1 : 0);
  }
}

TEST(MessageAddressTest, PrintedFormParsesBack) {
  const MessageAddress addresses[] = {
      {T::SOCKET, "localhost:17975"},      {T::SOCKET, "localhost:17975", "sparseDevice.D"},
      {T::LOOPBACK, "default"},            {T::LOOPBACK, "", "x"},
      {T::IPC, "a:b:c", "o:p?q"},          {T::NONE, "abc"},
  };
  for (const MessageAddress& a : addresses) {
    EXPECT_EQ(MessageAddress::FromString(a.ToString()), a) << a;
  }
  // A '?' inside the address text comes back as the start of the options.
  const MessageAddress odd(T::SOCKET, "h?1");
  const MessageAddress back = MessageAddress::FromString(odd.ToString());
  EXPECT_EQ(back.address, "h");
  EXPECT_EQ(back.options, "1");
  // A type outside the four names prints as its number and does not parse.
  EXPECT_EQ(MessageAddress(static_cast<T>(7), "x").ToString(), "7:x");
  EXPECT_EQ(MessageAddress(static_cast<T>(-2), "x", "o").ToString(), "-2:x?o");
}

TEST(MessageAddressTest, Port) {
  // The number is read behind the last ':', so "a:b:-3" gives -3. Leading blanks and trailing text
  // are tolerated (" 42x" gives 42), text without digits gives 0, and a number too large for an
  // int is held at 2147483647. The result is -1 without a ':', for a type other than SOCKET, and
  // when there are options.
  struct Case {
    MessageAddress address;
    int port;
  } cases[] = {
      {{T::SOCKET, "localhost:17975"}, 17975},  {{T::SOCKET, "localhost: 42x"}, 42},
      {{T::SOCKET, "a:b:-3"}, -3},              {{T::SOCKET, "localhost:"}, 0},
      {{T::SOCKET, "localhost:abc"}, 0},        {{T::SOCKET, "localhost"}, -1},
      {{T::SOCKET, "localhost:1", "x"}, -1},    {{T::LOOPBACK, "default:1"}, -1},
      {{T::IPC, "x:1"}, -1},                    {{T::NONE, "x:1"}, -1},
      {{T::SOCKET, "h:99999999999999"}, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(c.address.GetPort(), c.port) << c.address;
}

TEST(MessageAddressTest, LocalEndpoints) {
  // LOOPBACK and IPC count as local here whatever their text. For SOCKET the host must match as a
  // whole: "127.0.0.1.evil.org" only begins like a local address, and "127.0.0" and "127..0.1"
  // lack a proper fourth number.
  struct Case {
    MessageAddress address;
    bool local;
  } cases[] = {
      {{T::LOOPBACK, "default"}, true},          {{T::IPC, "/tmp/x"}, true},
      {{T::SOCKET, "localhost:1"}, true},        {{T::SOCKET, "127.0.0.1:1"}, true},
      {{T::SOCKET, "127.12.0.9:1"}, true},       {{T::SOCKET, "::1:5"}, true},
      {{T::SOCKET, "[::1]:5"}, true},            {{T::SOCKET, "10.0.0.1:1"}, false},
      {{T::SOCKET, "example.org:1"}, false},     {{T::SOCKET, "127.0.0.1.evil.org:1"}, false},
      {{T::SOCKET, "127.0.0:1"}, false},         {{T::SOCKET, "127..0.1:1"}, false},
      {{T::SOCKET, "localhost.evil.org:1"}, false}, {{T::SOCKET, "*:1"}, false},
      {{T::NONE, "localhost:1"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.address.IsLocalEndpoint(), c.local) << c.address;
}

TEST(MessageAddressTest, EqualityAndHashUseEveryField) {
  const MessageAddress base(T::SOCKET, "localhost:1", "x");
  // Each entry differs from base in exactly one field, so a comparison or hash that ignored that
  // field would fail here.
  const MessageAddress others[] = {
      {T::SOCKET, "localhost:1", "y"}, {T::SOCKET, "localhost:1"},
      {T::LOOPBACK, "localhost:1", "x"}, {T::SOCKET, "localhost:2", "x"}};
  std::unordered_set<MessageAddress, MessageAddressHash, MessageAddressEquals> set{base};
  for (const MessageAddress& o : others) {
    EXPECT_NE(o, base) << o;
    // Unequal addresses may share a hash in general; the check is stable for these values because
    // the hash is a fixed formula, spelled out in HashVector.
    EXPECT_NE(MessageAddressHash::Hash(o), MessageAddressHash::Hash(base)) << o;
    EXPECT_EQ(set.count(o), 0u) << o;
  }
  // A separately built equal address is found, so lookup goes by content.
  EXPECT_EQ(set.count(MessageAddress(T::SOCKET, "localhost:1", "x")), 1u);
}

TEST(MessageAddressTest, HashVector) {
  // FNV-1a 64 of "" is the offset basis and of "a" is 0xaf63dc4c8601ec8c.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  // The hash is (address hash * 111 + type) * 37 + options hash, wrapping modulo 2^64. SOCKET adds
  // 2, and empty options still add the FNV offset basis.
  const uint64_t expected = (0xaf63dc4c8601ec8cULL * 111 + 2) * 37 + 0xcbf29ce484222325ULL;
  EXPECT_EQ(MessageAddressHash::Hash(MessageAddress(T::SOCKET, "a")), expected);
  // A negative type value is widened with its sign.
  const uint64_t negative = (0xcbf29ce484222325ULL * 111 + static_cast<uint64_t>(-1)) * 37 +
                            0xcbf29ce484222325ULL;
  EXPECT_EQ(MessageAddressHash::Hash(MessageAddress(static_cast<T>(-1), "")), negative);
}

}  // namespace
}  // namespace qv
