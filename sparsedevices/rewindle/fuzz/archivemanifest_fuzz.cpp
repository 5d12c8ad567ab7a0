// libFuzzer target: recording archive manifest validation and upgrade on
// arbitrary JSON text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "jsonutils.h"
#include "logger.h"
#include "recordingarchive.h"

// Hands the input to LoadManifest once it parses as JSON; the outcome of the load is not looked
// at, so only a crash or a sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Initialized once per process, on the first input.
  static const bool quiet = (qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_FATAL), true);
  (void)quiet;
  Json::Value document;
  std::ostringstream errors;
  if (!qv::ParseJsonString(std::string(reinterpret_cast<const char*>(data), size), document, errors)) return 0;
  qv::RecordingArchive archive(nullptr);
  archive.LoadManifest(document);
  return 0;
}
