/*
 * Writes recording archives for tests: one from a caller's spec, one with as many members as an
 * archive may have, and one with a very large member. The first goes through the recording writer,
 * the second is put together in memory with ZipWriter, and the third is staged on disk and packed
 * by the zip program. Each function returns the archive's path, or an empty string on failure.
 */
#include "archivefixture.h"

#include <fstream>
#include <sstream>

#include "osutils.h"
#include "process.h"
#include "recordingarchive.h"
#include "recordingwriter.h"
#include "zipwriter.h"

namespace qv {
namespace testing {

std::string WriteArchive(const std::string& dir, const std::string& name, const ArchiveSpec& spec) {
  standins::RecordingSpec out;
  out.version = spec.version1 ? 1 : 2;
  out.durationMs = spec.durationMs;
  out.dataEventPath = spec.dataEventPath;
  out.recordingMap = spec.recordingMap;
  // Every mapped path also becomes a member, so the map does not point at absent data. A key "A"
  // mapped to "A/x.bin" gives that member the text "recorded data of A".
  for (const auto& entry : spec.recordingMap) out.members.push_back({entry.second, "recorded data of " + entry.first});
  for (const auto& channel : spec.channels) out.channels.push_back({channel.first, channel.second});
  for (const FixtureRecord& r : spec.records) out.events.push_back({r.offsetMs, r.channel, r.payload});
  const std::string archive = dir + "/" + name + ".recording";
  return standins::WriteRecording(out, archive) ? archive : std::string();
}

namespace {

// A recording of one record on one channel.
standins::RecordingSpec OneRecordSpec() {
  standins::RecordingSpec spec;
  spec.channels = {{"Rec_Int", "Integer"}};
  spec.events = {{0, "Rec_Int", std::string("\x08\x01", 2)}};
  return spec;
}

}  // namespace

// Wide spreads the files over 250 folders; deep puts them all below one chain of 63. The byte 0x81
// after an ASCII letter makes the names invalid as UTF-8.
std::string WriteTenThousandArchive(const std::string& dir, bool deep) {
  const std::string archive = dir + (deep ? "/deep.recording" : "/wide.recording");
  const standins::RecordingSpec spec = OneRecordSpec();
  standins::ZipWriter zip;
  zip.MadeByFat();
  zip.AddFile("manifest.json", standins::ManifestText(spec));
  zip.AddFile("events.bin", standins::DataEventFile(spec));
  constexpr int kWide = 250;
  constexpr int kDeep = 63;
  std::string chain;
  for (int i = 0; i < kDeep; ++i) chain += "c\x81" + std::to_string(i) + "/";
  if (!deep) {
    for (int i = 0; i < kWide; ++i) zip.AddFolder("d\x81" + std::to_string(i) + "/");
  }
  // Brings the total to exactly kMaxMembers: the two fixed files, the folders, and files for the
  // rest. The deep chain is counted although no folder entries are added for it, because its
  // folders exist only through the file paths.
  const int files = RecordingArchive::kMaxMembers - 2 - (deep ? kDeep : kWide);
  for (int i = 0; i < files; ++i) {
    // Files go round the folders: file 249 lands in folder 249 and file 250 in folder 0 again.
    const std::string folder = deep ? chain : "d\x81" + std::to_string(i % kWide) + "/";
    zip.AddFile(folder + "f\x81" + std::to_string(i), std::string(100, 'x'));
  }
  std::ofstream out(archive, std::ios::binary);
  out << zip.Finish();
  return out.good() ? archive : std::string();
}

// `dir` must be absolute, because zip runs inside the staging folder and would resolve a relative
// archive path there.
std::string WriteBigMemberArchive(const std::string& dir) {
  const std::string staging = dir + "/big-staging";
  if (!CreateDirectoryIfMissing(staging) || !CreateDirectoryIfMissing(staging + "/PeerA")) return "";
  const standins::RecordingSpec spec = OneRecordSpec();
  std::ofstream(staging + "/manifest.json") << standins::ManifestText(spec);
  std::ofstream(staging + "/events.bin", std::ios::binary) << standins::DataEventFile(spec);
  {
    // Four bits of noise in each byte: deflate halves it, as it does much
    // recorded data.
    std::string block(1 << 20, '\0');
    // The fixed seed gives the same bytes on every run, and it carries on from block to block, so
    // the blocks differ.
    uint32_t seed = 1;
    std::ofstream big(staging + "/PeerA/big.bin", std::ios::binary);
    for (int i = 0; i < 200; ++i) {
      // The top four bits pick one of 16 letters, 'a' to 'p'. The first step gives 1103527590,
      // whose top bits are 4, so the file begins with 'e'.
      for (char& c : block) c = static_cast<char>('a' + ((seed = seed * 1103515245u + 12345u) >> 28));
      big << block;
    }
  }
  const std::string archive = dir + "/big.recording";
  // Running in the staging folder keeps its path out of the member names. The streams are all
  // closed by now, so zip reads complete files.
  const ProcessResult zipped = ProcessFactory({"zip", "-q", "-r", "-1", archive, "manifest.json", "events.bin", "PeerA"})
                                   .SetWorkingDirectory(staging)
                                   .CaptureOutput()
                                   .Run();
  std::ostringstream report;
  RemoveRecursively(staging, report);
  return zipped.exitCode == 0 ? archive : std::string();
}

}  // namespace testing
}  // namespace qv
