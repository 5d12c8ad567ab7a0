// Helpers for schema tests: hex text <-> bytes, golden-byte checks, decode and
// re-encode of raw input, and the completeness checks that stand in for "a
// message lacking a required field is refused".
//
// Hex text is written the way wire dumps are usually quoted: bytes separated
// by blanks or commas, each optionally prefixed with 0x ("0A 01 78",
// "0x0A 0x01 0x78" and "0a0178" are the same three bytes). Malformed hex
// throws std::invalid_argument, which fails the calling test.
//
// Encoding here always uses the *partial* serialisers, so an incomplete
// message can be encoded on purpose; completeness is asserted separately
// through IsInitialized().
//
// Tables of cases: a GoldenRow is a message built through its accessors and
// the exact bytes it encodes to; a CompletenessRow is a message built to be
// complete or to lack one required piece; a TypeNameTable lists messages with
// the full type names they must report.
#pragma once

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace prototest {

inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0A 01 78" -> the three bytes 0x0A 0x01 0x78.
inline std::string HexToBytes(const std::string& hex) {
  std::string out;
  int high = -1;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (high >= 0) throw std::invalid_argument("odd number of hex digits in: " + hex);
      continue;
    }
    if (high < 0 && c == '0' && i + 1 < hex.size() && (hex[i + 1] == 'x' || hex[i + 1] == 'X')) {
      ++i;
      continue;
    }
    int v = HexDigitValue(c);
    if (v < 0) throw std::invalid_argument("not a hex digit in: " + hex);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in: " + hex);
  return out;
}

// Bytes -> upper-case hex pairs separated by single blanks ("0A 01 78").
inline std::string BytesToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (i) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Hex text in canonical form, so tables may be written in any accepted style.
inline std::string NormalizeHex(const std::string& hex) { return BytesToHex(HexToBytes(hex)); }

// The message's encoding (complete or not) as canonical hex.
inline std::string EncodeHex(const google::protobuf::MessageLite& message) {
  return BytesToHex(message.SerializePartialAsString());
}

// Decodes `hex` into a fresh M without the completeness check. A decode error
// fails the calling test; the (partly) decoded message is returned anyway.
template <class M>
M DecodeHex(const std::string& hex) {
  M message;
  EXPECT_TRUE(message.ParsePartialFromString(HexToBytes(hex)))
      << message.GetTypeName() << " does not decode from " << NormalizeHex(hex);
  return message;
}

// Decodes `hex` into a fresh M and encodes it again: what survives a pass
// through this system (unknown fields included), as canonical hex.
template <class M>
std::string ReencodeHex(const std::string& hex) {
  return EncodeHex(DecodeHex<M>(hex));
}

// Whether `hex` passes the checking parse (ParseFromString, which refuses an
// incomplete result) into a fresh message of the type of `prototype`.
inline bool ParsesComplete(const google::protobuf::MessageLite& prototype,
                           const std::string& hex) {
  std::unique_ptr<google::protobuf::MessageLite> message(prototype.New());
  return message->ParseFromString(HexToBytes(hex));
}

// Golden-byte check of one message in both directions:
//  - the message encodes to exactly `hex`, and its computed size agrees;
//  - `hex` decodes into a fresh object of the same type, which encodes back to
//    the same bytes and is complete exactly when the original is;
//  - a complete message also passes the checking parse (ParseFromString).
inline ::testing::AssertionResult EncodesTo(const google::protobuf::MessageLite& message,
                                            const std::string& hex) {
  const std::string want = HexToBytes(hex);
  const std::string got = message.SerializePartialAsString();
  if (got != want) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " encodes to ["
                                         << BytesToHex(got) << "], want [" << BytesToHex(want)
                                         << "]";
  }
  if (message.ByteSizeLong() != want.size()) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " size "
                                         << message.ByteSizeLong() << ", encoded "
                                         << want.size();
  }
  std::unique_ptr<google::protobuf::MessageLite> decoded(message.New());
  if (!decoded->ParsePartialFromString(want)) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " does not decode ["
                                         << BytesToHex(want) << "]";
  }
  const std::string again = decoded->SerializePartialAsString();
  if (again != want) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " decoded from ["
                                         << BytesToHex(want) << "] re-encodes to ["
                                         << BytesToHex(again) << "]";
  }
  if (decoded->IsInitialized() != message.IsInitialized()) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " completeness changes"
                                         << " across decode: was " << message.IsInitialized();
  }
  if (message.IsInitialized() && !decoded->ParseFromString(want)) {
    return ::testing::AssertionFailure() << message.GetTypeName()
                                         << " complete, but the checking parse refuses it";
  }
  return ::testing::AssertionSuccess();
}

// A message that lacks a required field, at any depth, is refused both ways:
// it is not complete (so the transport does not send it), and its bytes do not
// pass the checking parse, while the partial parse still accepts them.
inline ::testing::AssertionResult IsRefusedAsIncomplete(
    const google::protobuf::MessageLite& message) {
  if (message.IsInitialized()) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " ["
                                         << EncodeHex(message) << "] is complete";
  }
  const std::string bytes = message.SerializePartialAsString();
  std::unique_ptr<google::protobuf::MessageLite> decoded(message.New());
  if (decoded->ParseFromString(bytes)) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " [" << BytesToHex(bytes)
                                         << "] passes the checking parse";
  }
  decoded->Clear();
  if (!decoded->ParsePartialFromString(bytes)) {
    return ::testing::AssertionFailure() << message.GetTypeName() << " [" << BytesToHex(bytes)
                                         << "] does not even decode partially";
  }
  return ::testing::AssertionSuccess();
}

// A table row's way of making its message: Make<M>([](M& m) { ... }) builds
// a fresh M and lets the lambda fill it.
using MessageMaker = std::function<std::unique_ptr<google::protobuf::MessageLite>()>;

template <class M, class Fill>
MessageMaker Make(Fill fill) {
  return [fill]() {
    std::unique_ptr<M> message(new M);
    fill(*message);
    return std::unique_ptr<google::protobuf::MessageLite>(std::move(message));
  };
}

// Test-name-safe text for parameterised tables: letters, digits and '_' only.
inline std::string SafeTestName(const std::string& label) {
  std::string out;
  for (char c : label) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out.empty() ? std::string("_") : out;
}

// Test names for INSTANTIATE_TEST_SUITE_P over a table whose rows carry a
// `label`: the label, made test-name-safe.
struct LabelName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return SafeTestName(info.param.label);
  }
};

// A message built through its accessors, with its exact encoding; complete
// unless the row says otherwise.
struct GoldenRow {
  std::string label;
  MessageMaker make;
  std::string hex;
  bool complete = true;
};

inline std::ostream& operator<<(std::ostream& os, const GoldenRow& r) { return os << r.label; }

// The row's message encodes to exactly its bytes and decodes back from them,
// is complete as stated, and when incomplete is refused both ways.
inline void CheckGolden(const GoldenRow& row) {
  SCOPED_TRACE(row.label);
  auto message = row.make();
  EXPECT_TRUE(EncodesTo(*message, row.hex));
  EXPECT_EQ(message->IsInitialized(), row.complete);
  if (!row.complete) {
    EXPECT_TRUE(IsRefusedAsIncomplete(*message));
  }
}

// Test names for INSTANTIATE_TEST_SUITE_P over GoldenRow tables.
inline std::string GoldenRowName(const ::testing::TestParamInfo<GoldenRow>& info) {
  return SafeTestName(std::to_string(info.index) + "_" + info.param.label);
}

// A message that lacks one required piece at some depth, unless the row says
// it is complete.
struct CompletenessRow {
  std::string label;
  MessageMaker make;
  bool complete = false;
};

inline std::ostream& operator<<(std::ostream& os, const CompletenessRow& r) {
  return os << r.label;
}

// A complete row's message is complete and its bytes pass the checking
// parse; an incomplete one is refused both ways.
inline void CheckCompleteness(const CompletenessRow& row) {
  SCOPED_TRACE(row.label);
  auto message = row.make();
  if (!row.complete) {
    EXPECT_TRUE(IsRefusedAsIncomplete(*message));
    return;
  }
  EXPECT_TRUE(message->IsInitialized()) << EncodeHex(*message);
  std::unique_ptr<google::protobuf::MessageLite> decoded(message->New());
  EXPECT_TRUE(decoded->ParseFromString(message->SerializePartialAsString()));
}

// Messages (their default instances) with the full type names they report.
using TypeNameTable = std::vector<std::pair<const google::protobuf::MessageLite*, const char*>>;

// Every message, and a fresh one made from it through the base interface,
// reports its listed name; no name is listed twice.
inline void CheckTypeNames(const TypeNameTable& table) {
  std::set<std::string> seen;
  for (const auto& row : table) {
    EXPECT_EQ(row.first->GetTypeName(), row.second);
    std::unique_ptr<google::protobuf::MessageLite> fresh(row.first->New());
    EXPECT_EQ(fresh->GetTypeName(), row.second);
    EXPECT_TRUE(seen.insert(row.second).second) << "listed twice: " << row.second;
  }
}

// An enumeration's validity test accepts exactly lo..hi.
struct EnumRange {
  const char* name;
  bool (*is_valid)(int);
  int lo;
  int hi;
};

inline void CheckEnumRange(const EnumRange& e) {
  SCOPED_TRACE(e.name);
  for (int v = e.lo - 3; v <= e.hi + 3; ++v) EXPECT_EQ(e.is_valid(v), v >= e.lo && v <= e.hi) << v;
  EXPECT_EQ(e.is_valid(-1), e.lo <= -1 && -1 <= e.hi);
  EXPECT_FALSE(e.is_valid(INT32_MIN));
  EXPECT_FALSE(e.is_valid(INT32_MAX));
}

}  // namespace prototest
}  // namespace qv
