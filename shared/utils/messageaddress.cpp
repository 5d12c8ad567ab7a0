/*
 * Converts endpoint addresses to and from their text form, and compares, hashes and classifies
 * them. Parsing and printing share one name table, so an address with a known type, no ':' problem
 * in its type word and non-empty options survives the round trip unchanged. Port and locality are
 * worked out from the address text on each call, with no name lookup and no stored result.
 */
#include "messageaddress.h"

#include <climits>
#include <cstdlib>

#include "logger.h"

namespace qv {
namespace {

// Indexed by the numeric value of MessageAddressType, so the order must match the enum, and a new
// entry also needs the bound 4 raised in both functions that use the table.
constexpr const char* kTypeNames[] = {"NONE", "LOOPBACK", "SOCKET", "IPC"};

}  // namespace

std::string MessageAddressTypeName(MessageAddressType type) {
  const int32_t value = static_cast<int32_t>(type);
  if (value >= 0 && value < 4) return kTypeNames[value];
  return std::to_string(value);
}

MessageAddress MessageAddress::FromString(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return MessageAddress();
  const std::string word = text.substr(0, colon);
  int32_t found = -1;
  for (int32_t i = 0; i < 4; ++i) {
    // The match is exact and case-sensitive: "socket:x" is refused.
    if (word == kTypeNames[i]) found = i;
  }
  if (found < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Invalid MessageAddress: %s", text.c_str());
    return MessageAddress();
  }
  const std::size_t question = text.find('?', colon + 1);
  MessageAddress result;
  result.type = static_cast<MessageAddressType>(found);
  if (question == std::string::npos) {
    result.address = text.substr(colon + 1);
  } else {
    // In "LOOPBACK:default?x" the colon is at 8 and the '?' at 16, so the length is 16 - 8 - 1 =
    // 7, "default".
    result.address = text.substr(colon + 1, question - colon - 1);
    result.options = text.substr(question + 1);
  }
  return result;
}

std::string MessageAddress::ToString() const {
  std::string text = MessageAddressTypeName(type);
  text += ':';
  text += address;
  // A bare trailing '?' parses to empty options and is therefore not printed again.
  if (!options.empty()) {
    text += '?';
    text += options;
  }
  return text;
}

int MessageAddress::GetPort() const {
  if (type != MessageAddressType::SOCKET || !options.empty()) return -1;
  // Searching from the end skips colons inside the host: "[::1]:80" gives 80.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  // atoi semantics, with out-of-range values clamped instead of undefined.
  const long value = std::strtol(address.c_str() + colon + 1, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool operator==(const MessageAddress& a, const MessageAddress& b) {
  return a.options == b.options && a.type == b.type && a.address == b.address;
}

std::ostream& operator<<(std::ostream& os, const MessageAddress& address) {
  return os << address.ToString();
}

uint64_t Fnv1a64(const void* data, std::size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t MessageAddressHash::Hash(const MessageAddress& a) {
  const uint64_t type = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a.type)));
  // Covers the same fields as operator==, as hashed containers require; keep the two in step.
  return (Fnv1a64(a.address) * 111 + type) * 37 + Fnv1a64(a.options);
}

bool MessageAddress::IsLocalEndpoint() const {
  switch (type) {
    case MessageAddressType::LOOPBACK:
    case MessageAddressType::IPC:
      return true;
    case MessageAddressType::SOCKET: {
      const size_t colon = address.rfind(':');
      const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
      if (host == "localhost" || host == "::1" || host == "[::1]") return true;
      // 127.x.y.z: four decimal parts of at most three digits, the first 127.
      if (host.compare(0, 4, "127.") != 0) return false;
      int parts = 2;  // "127" and the part being read
      int digits = 0;
      for (size_t i = 4; i < host.size(); ++i) {
        if (host[i] == '.') {
          if (digits == 0) return false;
          ++parts;
          digits = 0;
        } else if (host[i] >= '0' && host[i] <= '9' && digits < 3) {
          ++digits;
        } else {
          // Keeps host names that merely begin with "127.", such as "127.example", from counting
          // as local.
          return false;
        }
      }
      // The digit check rejects a trailing dot, as in "127.0.0.".
      return parts == 4 && digits > 0;
    }
    default:
      return false;
  }
}

}  // namespace qv
