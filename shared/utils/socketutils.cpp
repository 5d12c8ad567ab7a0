/*
 * Finds a loopback TCP port through a throwaway socket, and lays bytes out as text in one
 * preallocated string. The two functions share no state.
 */
#include "socketutils.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logger.h"
#include "osutils.h"

namespace qv {

bool GetEphemeralPort(uint32_t* port) {
  if (port == nullptr) return false;
  *port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "%s failed to allocate ephemeral port: %s", GetExecutableName().c_str(),
           GetErrorString(GetLastSocketError()).c_str());
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "bind() error : %d", GetLastSocketError());
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  const int result = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The error code is saved before close, which may overwrite errno.
  const int error = GetLastSocketError();
  ::close(fd);
  if (result != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "getsockname() error : %s", GetErrorString(error).c_str());
    return false;
  }
  *port = ntohs(address.sin_port);
  return true;
}

std::string HexDump(const void* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Each byte takes three characters of hex and one of text, plus two separators: length 2 gives
  // 10 characters, with hex at 0 to 5, the newline at 6, the tab at 7 and text at 8 and 9. The
  // blank fill supplies the space before each hex pair. Length 0 leaves just the separators.
  std::string text(4 * length + 2, ' ');
  char* hex = &text[0];
  char* printable = hex + 3 * length + 2;
  hex[3 * length] = '\n';
  hex[3 * length + 1] = '\t';
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    hex[3 * i + 1] = kDigits[c >> 4];
    hex[3 * i + 2] = kDigits[c & 0x0f];
    printable[i] = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
  }
  return text;
}

}  // namespace qv
