// MessageAddress: one messaging endpoint.
//
// An address is a transport type, a transport-specific location text and an
// options text. Non-empty options make the address logical: a name that the
// pipe provider's transport resolves into a concrete address of the same
// type. The text form crosses process boundaries (server registry, replies
// carrying addresses):
//
//   <TYPE>:<address>[?<options>]      e.g. SOCKET:localhost:17975
//                                          LOOPBACK:default?sparseDevice.X
//
// FromString splits at the first ':' and at the first '?' after it, so later
// colons stay in the address and later question marks in the options. A text
// without ':' is the NONE address (silently); an unknown type word is the
// NONE address with an error record. Equality and hashing take all three
// fields into account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace qv {

enum class MessageAddressType : int32_t {
  NONE = 0,      // no address (unset, or a failed parse)
  LOOPBACK = 1,  // inside this process (ZeroMQ inproc)
  SOCKET = 2,    // TCP: "host:port"
  IPC = 3,       // local inter-process endpoint (no transport)
};

struct MessageAddress {
  std::string address;
  MessageAddressType type = MessageAddressType::NONE;
  std::string options;

  MessageAddress() = default;
  MessageAddress(MessageAddressType addressType, std::string addressText, std::string optionsText = "")
      : address(std::move(addressText)), type(addressType), options(std::move(optionsText)) {}

  // Parses the text form; never throws.
  static MessageAddress FromString(const std::string& text);
  // The text form; a type outside the four names prints as its number.
  std::string ToString() const;
  // The port of a concrete SOCKET address (atoi of the text after the last
  // ':', so "localhost:" and "localhost:abc" give 0); -1 otherwise.
  int GetPort() const;

  bool IsNone() const { return type == MessageAddressType::NONE; }
  bool IsLogical() const { return !options.empty(); }
  // Whether this is an endpoint on this computer: LOOPBACK, IPC, or a
  // SOCKET whose host is "localhost", an IPv4 loopback address (127.x.y.z)
  // or "::1" ("[::1]"). Everything else, NONE included, is not.
  bool IsLocalEndpoint() const;
};

bool operator==(const MessageAddress& a, const MessageAddress& b);
inline bool operator!=(const MessageAddress& a, const MessageAddress& b) { return !(a == b); }
std::ostream& operator<<(std::ostream& os, const MessageAddress& address);

// The name of a type ("NONE", "LOOPBACK", "SOCKET", "IPC"), or its number.
std::string MessageAddressTypeName(MessageAddressType type);

// FNV-1a, 64 bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t Fnv1a64(const void* data, std::size_t length);
inline uint64_t Fnv1a64(const std::string& text) { return Fnv1a64(text.data(), text.size()); }

struct MessageAddressEquals {
  bool operator()(const MessageAddress& a, const MessageAddress& b) const { return a == b; }
};

// (FNV(address) * 111 + type) * 37 + FNV(options), wrapping 64-bit.
struct MessageAddressHash {
  std::size_t operator()(const MessageAddress& a) const { return static_cast<std::size_t>(Hash(a)); }
  static uint64_t Hash(const MessageAddress& a);
};

}  // namespace qv
