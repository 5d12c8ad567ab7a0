/*
 * Checks the constexpr CRC-32 that gives profile markers their ids: at compile time through
 * static_assert, at run time against reference values, and through QV_PROFILE_MARKER, whose id has
 * to equal the checksum of its name.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crc32.h"
#include "statscollector.h"

namespace qv {
namespace {

static_assert(Crc32("123456789") == 0xCBF43926u, "CRC-32 check value");
// A template argument must be a constant expression, so a Crc32 that could no longer be evaluated
// at compile time would break the build here.
static_assert(std::integral_constant<uint32_t, Crc32("SparseDevice_UpdateCalls")>::value ==
                  0x54C2220Fu,
              "ids are compile-time constants");

TEST(StatsCrc32Test, MatchesZlib) {
  // Expected values from zlib's crc32 over the same bytes.
  struct Case {
    const char* text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"message digest", 0x20159D7Fu},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {"SparseDevice_UpdateCalls", 0x54C2220Fu},
      {"SparseDevice_UpdateTime", 0xB005E1D8u},
      {"SparseDevice_UpdateSleepTime", 0xFB34ACE9u},
      {"SparseDevice_UpdateWorkTime", 0x929F67A5u},
      {"SparseDevice_AutoReinit", 0x2074FA57u},
      {"SparseDevice_UpdateProducers", 0x512C321Du},
      {"SparseDevice_SendStatsUpdate", 0x343D273Cu},
      {"SparseDevice_OnUpdateTime", 0xDA0A591Au},
      {"SparseDevice_DistributeEvents", 0x34B0D604u},
      {"SparseDevice_ProcessMessages", 0xB3837CAAu},
      {"SparseDevice_ProcessEvents", 0x312981F1u},
      {"SparseDevice_SendHelloEvents", 0x444BD724u},
      {"SparseDeviceMule_UpdateLoopRun", 0xCC0E9794u},
      {"SparseDeviceMule_UpdateLoopSendPending", 0xC6ED2548u},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Crc32(test.text), test.crc) << test.text;
  }
  // All 256 byte values in order, zero and those above 0x7F included: code that stopped at a NUL
  // or used a sign-extended char as a table index would fail here.
  std::string everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  EXPECT_EQ(Crc32(everyByte), 0x29058C73u);
}

TEST(StatsCrc32Test, MarkerMacroUsesTheNamesCrc) {
  static const ProfileMarker marker = QV_PROFILE_MARKER("SparseDeviceMule_UpdateLoopRun");
  // The same number as in the table above for this name, so the macro and a direct call agree.
  EXPECT_EQ(marker.id, 0xCC0E9794u);
  EXPECT_EQ(marker.name, "SparseDeviceMule_UpdateLoopRun");
}

}  // namespace
}  // namespace qv
