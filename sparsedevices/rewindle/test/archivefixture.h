// Recording archives for the playback tests, written by the stand-in
// recorder (recordingwriter.h, kept out of this header: its names clash
// with the stand-in Vek's): a data-event file, a "manifest.json" and one
// file per recorded device entry, in "<name>.recording".
//
// Payloads are protobuf encodings made by the library itself, so they are
// canonical: a producer that parses and re-encodes them sends the same
// bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channels.pb.h"

namespace qv {
namespace testing {

struct FixtureRecord {
  int64_t offsetMs = 0;
  std::string channel;
  std::string payload;
};

struct ArchiveSpec {
  std::vector<FixtureRecord> records;
  std::map<std::string, std::string> channels;                   // name -> channel type
  std::vector<std::pair<std::string, std::string>> recordingMap;  // device, file (relative)
  uint64_t durationMs = 0;
  bool version1 = false;  // no "RecordingVersion", legacy header
  std::string dataEventPath = "events.bin";
};

inline std::string IntegerPayload(int32_t value) {
  ch::IntegerChannelDataEvent event;
  event.set_value(value);
  return event.SerializeAsString();
}

inline std::string TimestampPayload(uint64_t milliseconds) {
  ch::TimestampChannelDataEvent event;
  event.mutable_timestamp()->set_milliseconds(milliseconds);
  return event.SerializeAsString();
}

// Writes `dir`/`name`.recording with the stand-in recorder's writer;
// returns its path ("" on failure).
std::string WriteArchive(const std::string& dir, const std::string& name, const ArchiveSpec& spec);

// The largest archive accepted by entry count, as a Windows tool makes it,
// every name one that unzip writes otherwise than it is meant (FAT host, a
// CP437 byte in each name: written 0xFC, meant U+00FC): the manifest, the
// data-event file, and either 250 folders with the files of 100 bytes
// spread over them (`deep` false) or the files at the bottom of a chain of
// 63 folders. Writes `dir`/wide.recording or `dir`/deep.recording; returns
// its path ("" on failure).
std::string WriteTenThousandArchive(const std::string& dir, bool deep);

// An archive whose one large member (PeerA/big.bin, 200 MiB that deflate
// halves) dwarfs the manifest and the data-event file beside it, packed by
// `zip -1`. Writes `dir`/big.recording; returns its path ("" on failure).
std::string WriteBigMemberArchive(const std::string& dir);

// The usual fixture: two channels, four records at 0, 100, 100 and 350 ms,
// PeerA with two files, 600 ms long.
inline ArchiveSpec StandardSpec() {
  ArchiveSpec spec;
  spec.channels = {{"Rec_Int", "Integer"}, {"Rec_Ts", "Timestamp"}};
  spec.records = {{0, "Rec_Int", IntegerPayload(1)},
                  {100, "Rec_Ts", TimestampPayload(100)},
                  {100, "Rec_Int", IntegerPayload(2)},
                  {350, "Rec_Int", IntegerPayload(3)}};
  spec.recordingMap = {{"PeerA", "PeerA/a1.bin"}, {"PeerA", "PeerA/a2.bin"}};
  spec.durationMs = 600;
  return spec;
}

}  // namespace testing
}  // namespace qv
