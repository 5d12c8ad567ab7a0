// Table helpers for the request/reply schema tests.
//
// A MessageFamily is one top-level message with the Reply and Error nested in
// it (either may be absent: records and events have neither), together with
// what an empty payload decodes to for each of them. From a table of families
// the tests check the full type names, that Reply and Error exist exactly
// where the schema declares them, which messages are complete with no field
// set (and then encode to zero bytes), and that bytes of unknown fields
// survive a decode and re-encode in every message.
//
// A WireCase is raw input for one message type: whether it decodes, whether
// the result is complete, and the bytes it encodes back to.
#pragma once

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "prototest.h"

namespace qv {
namespace prototest {

// What a message of the family is when decoded from an empty payload.
enum class Empty {
  kAbsent,      // the schema declares no such message
  kComplete,    // no required field: complete, encodes to zero bytes
  kIncomplete,  // at least one required field
};

template <class T, class = void>
struct HasNestedReply : std::false_type {};
template <class T>
struct HasNestedReply<T, std::void_t<typename T::Reply>> : std::true_type {};

template <class T, class = void>
struct HasNestedError : std::false_type {};
template <class T>
struct HasNestedError<T, std::void_t<typename T::Error>> : std::true_type {};

struct MessageFamily {
  std::string name;  // short name, "LoadModel"
  const google::protobuf::MessageLite* top = nullptr;
  const google::protobuf::MessageLite* reply = nullptr;  // nullptr: none declared
  const google::protobuf::MessageLite* error = nullptr;  // nullptr: none declared
  Empty top_empty = Empty::kIncomplete;
  Empty reply_empty = Empty::kAbsent;
  Empty error_empty = Empty::kAbsent;
};

// The family of T as generated. `reply` and `error` state what the schema is
// meant to declare; CheckFamilyNames reports a mismatch with what T has.
template <class T>
MessageFamily Family(std::string name, Empty top, Empty reply = Empty::kAbsent,
                     Empty error = Empty::kAbsent) {
  MessageFamily f;
  f.name = std::move(name);
  f.top = &T::default_instance();
  if constexpr (HasNestedReply<T>::value) f.reply = &T::Reply::default_instance();
  if constexpr (HasNestedError<T>::value) f.error = &T::Error::default_instance();
  f.top_empty = top;
  f.reply_empty = reply;
  f.error_empty = error;
  return f;
}

// Every message of the families, each with its expectation and its full
// type name as the schema must spell it ("qv.sd.LoadModel.Reply").
struct FamilyMember {
  const google::protobuf::MessageLite* message;
  Empty empty;
  std::string type_name;
};

inline std::vector<FamilyMember> Members(const std::string& package,
                                         const std::vector<MessageFamily>& families) {
  std::vector<FamilyMember> out;
  for (const MessageFamily& f : families) {
    const std::string name = package + "." + f.name;
    out.push_back({f.top, f.top_empty, name});
    if (f.reply) out.push_back({f.reply, f.reply_empty, name + ".Reply"});
    if (f.error) out.push_back({f.error, f.error_empty, name + ".Error"});
  }
  return out;
}

struct FamilyCounts {
  int tops = 0;
  int replies = 0;
  int errors = 0;
  int total() const { return tops + replies + errors; }
};

inline FamilyCounts Count(const std::vector<MessageFamily>& families) {
  FamilyCounts c;
  for (const MessageFamily& f : families) {
    ++c.tops;
    if (f.reply) ++c.replies;
    if (f.error) ++c.errors;
  }
  return c;
}

// The table holds the numbers of messages the schema declares.
inline void CheckCounts(const std::vector<MessageFamily>& families, int tops, int replies,
                        int errors) {
  const FamilyCounts c = Count(families);
  EXPECT_EQ(c.tops, tops);
  EXPECT_EQ(c.replies, replies);
  EXPECT_EQ(c.errors, errors);
}

// Reply and Error exist exactly where the table says, and every message
// reports its full type name (also through a fresh object from New()).
inline void CheckFamilyNames(const std::string& package,
                             const std::vector<MessageFamily>& families) {
  for (const MessageFamily& f : families) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.reply != nullptr, f.reply_empty != Empty::kAbsent) << "nested Reply";
    EXPECT_EQ(f.error != nullptr, f.error_empty != Empty::kAbsent) << "nested Error";
  }
  for (const FamilyMember& m : Members(package, families)) {
    EXPECT_EQ(m.message->GetTypeName(), m.type_name);
    std::unique_ptr<google::protobuf::MessageLite> fresh(m.message->New());
    EXPECT_EQ(fresh->GetTypeName(), m.type_name);
  }
}

// An empty payload decodes into every message; the result is complete exactly
// for the messages without a required field, which then encode to nothing.
inline void CheckEmptyPayloads(const std::string& package,
                               const std::vector<MessageFamily>& families) {
  for (const FamilyMember& m : Members(package, families)) {
    SCOPED_TRACE(m.type_name);
    std::unique_ptr<google::protobuf::MessageLite> decoded(m.message->New());
    ASSERT_TRUE(decoded->ParsePartialFromString(std::string()));
    EXPECT_EQ(decoded->IsInitialized(), m.empty == Empty::kComplete);
    EXPECT_EQ(decoded->ByteSizeLong(), 0u);
    EXPECT_EQ(decoded->SerializePartialAsString(), "");
    EXPECT_EQ(m.message->IsInitialized(), m.empty == Empty::kComplete) << "default instance";
  }
}

// Fields that no message of these files declares (numbers 100 and 101, as
// a varint, a string and a fixed64) are kept byte for byte and written back.
inline void CheckUnknownFieldsKept(const std::string& package,
                                   const std::vector<MessageFamily>& families) {
  const std::string unknown = HexToBytes("A0 06 07 AA 06 02 61 62 A1 06 01 02 03 04 05 06 07 08");
  for (const FamilyMember& m : Members(package, families)) {
    SCOPED_TRACE(m.type_name);
    std::unique_ptr<google::protobuf::MessageLite> decoded(m.message->New());
    ASSERT_TRUE(decoded->ParsePartialFromString(unknown));
    EXPECT_EQ(BytesToHex(decoded->SerializePartialAsString()), BytesToHex(unknown));
    EXPECT_EQ(decoded->IsInitialized(), m.empty == Empty::kComplete);
    decoded->Clear();
    EXPECT_EQ(decoded->SerializePartialAsString(), "") << "Clear drops unknown fields";
  }
}

// Raw input for one message type.
struct WireCase {
  std::string label;
  const google::protobuf::MessageLite* type;  // any instance of the type
  std::string in;                             // hex
  bool complete;                              // after decoding
  std::string out = "";                       // hex re-encoding; "" means `in`
};

// `in` decodes (partially) into a fresh message of the type; the result is
// complete as stated, and then also passes the checking parse; it encodes
// back to `out` and its computed size agrees.
inline ::testing::AssertionResult DecodesAs(const WireCase& c) {
  const std::string in = HexToBytes(c.in);
  const std::string want = HexToBytes(c.out.empty() ? c.in : c.out);
  std::unique_ptr<google::protobuf::MessageLite> m(c.type->New());
  if (!m->ParsePartialFromString(in)) {
    return ::testing::AssertionFailure()
           << m->GetTypeName() << " does not decode [" << BytesToHex(in) << "]";
  }
  if (m->IsInitialized() != c.complete) {
    return ::testing::AssertionFailure()
           << m->GetTypeName() << " [" << BytesToHex(in) << "] complete=" << m->IsInitialized();
  }
  const std::string got = m->SerializePartialAsString();
  if (got != want || m->ByteSizeLong() != want.size()) {
    return ::testing::AssertionFailure()
           << m->GetTypeName() << " [" << BytesToHex(in) << "] re-encodes to [" << BytesToHex(got)
           << "], want [" << BytesToHex(want) << "]";
  }
  if (c.complete) {
    std::unique_ptr<google::protobuf::MessageLite> checked(c.type->New());
    if (!checked->ParseFromString(in)) {
      return ::testing::AssertionFailure()
             << m->GetTypeName() << " complete, but the checking parse refuses it";
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::ostream& operator<<(std::ostream& os, const WireCase& c) { return os << c.label; }

inline void CheckWireCases(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) EXPECT_TRUE(DecodesAs(c)) << c.label;
}

// The default instance of M, to name a message type in WireCase tables.
template <class M>
const google::protobuf::MessageLite* Type() {
  return &M::default_instance();
}

}  // namespace prototest
}  // namespace qv
