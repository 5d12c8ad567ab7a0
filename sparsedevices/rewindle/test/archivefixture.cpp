#include "archivefixture.h"

#include "recordingwriter.h"

namespace qv {
namespace testing {

std::string WriteArchive(const std::string& dir, const std::string& name, const ArchiveSpec& spec) {
  standins::RecordingSpec out;
  out.version = spec.version1 ? 1 : 2;
  out.durationMs = spec.durationMs;
  out.dataEventPath = spec.dataEventPath;
  out.recordingMap = spec.recordingMap;
  for (const auto& entry : spec.recordingMap) out.members.push_back({entry.second, "recorded data of " + entry.first});
  for (const auto& channel : spec.channels) out.channels.push_back({channel.first, channel.second});
  for (const FixtureRecord& r : spec.records) out.events.push_back({r.offsetMs, r.channel, r.payload});
  const std::string archive = dir + "/" + name + ".recording";
  return standins::WriteRecording(out, archive) ? archive : std::string();
}

}  // namespace testing
}  // namespace qv
