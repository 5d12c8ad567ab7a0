/*
 * Checks that a reported free port can really be bound on loopback, and pins down the exact text
 * of a hex dump.
 */
#include "socketutils.h"

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SocketUtilsTest, EphemeralPortCanBeBoundOnLoopback) {
  uint32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(&port));
  ASSERT_GT(port, 0u);
  ASSERT_LE(port, 65535u);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_FALSE(GetEphemeralPort(nullptr));
}

TEST(SocketUtilsTest, HexDumpLayout) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Bytes come first as two hex digits each, then a line with the characters, where 0x00, 0x1f,
  // 0x7f and 0xff show as dots. "\xff" would print as ffffffff if a signed char were widened
  // carelessly.
  const Case cases[] = {
      {"", "\n\t"},
      {std::string("a\0\x7f", 3), " 61 00 7f\n\ta.."},
      {" ", " 20\n\t "},
      {"\xff", " ff\n\t."},
      {"~\x1f", " 7e 1f\n\t~."},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(HexDump(test.bytes.data(), test.bytes.size()), test.expected);
  }
}

}  // namespace
}  // namespace qv
