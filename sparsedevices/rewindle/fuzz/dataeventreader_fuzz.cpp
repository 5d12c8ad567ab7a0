// libFuzzer target: the data-event file reader on arbitrary bytes. The first
// byte picks the header form (odd: the older one), the rest is the file; the
// reader walks it as the player does, to the channel map or the first error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dataeventreader.h"
#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_FATAL), true);
  (void)quiet;
  if (size == 0) return 0;
  const uint32_t version = (data[0] & 1) != 0 ? 1 : 2;
  std::stringbuf file(std::string(reinterpret_cast<const char*>(data + 1), size - 1), std::ios::in);
  qv::DataEventReader reader(&file, static_cast<int64_t>(size - 1));
  if (!reader.ReadHeader(version) || reader.AtChannelMap()) return 0;
  std::map<std::string, std::string> channelMap;
  if (!reader.ReadChannelMap(channelMap)) return 0;
  std::string name;
  std::vector<char> payload;
  int64_t timeOffsetMs = 0;
  if (!reader.ReadTimeOffset(timeOffsetMs)) return 0;
  while (reader.ReadRecord(name, payload) && !reader.AtChannelMap()) {
    if (payload.size() > static_cast<size_t>(size)) __builtin_trap();  // never more than the file holds
    if (!reader.ReadTimeOffset(timeOffsetMs)) break;
  }
  return 0;
}
