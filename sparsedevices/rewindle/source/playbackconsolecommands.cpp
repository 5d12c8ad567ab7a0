/*
 * Runs one typed console command against the playback device and holds the text helpers around it.
 * FirstWord cuts the command out of a line, RunPlaybackConsoleCommand compares that word and
 * either logs a value from the device's status or calls an operation, and FormatPlaybackTime
 * renders the times it logs. The bool it returns tells only whether the word was known, not
 * whether the operation worked.
 */
#include "playbackconsolecommands.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "logalways.h"
#include "logger.h"
#include "rewindle.h"
#include "stringutils.h"

namespace qv {

std::string FirstWord(const std::string& line) {
  // Line ends count as blanks, so a line that still carries its ending gives a plain word: "
  // stop-playback now\r\n" starts at index 2 and yields "stop-playback".
  const char* blanks = " \t\r\n\v\f";
  const std::size_t start = line.find_first_not_of(blanks);
  if (start == std::string::npos) return std::string();
  const std::size_t end = line.find_first_of(blanks, start);
  // Without a blank after the word, npos as the length takes everything up to the end of the line.
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string FormatPlaybackTime(int64_t milliseconds) {
  // Worked example: 7384050 ms is 7384 whole seconds, so hours are 2, minutes 123 % 60 = 3,
  // seconds 4 and the rest 50 ms, printed as "2:03:04:50". The last field is a count of
  // milliseconds, not a decimal fraction: 5 ms prints as "05" and 500 ms as "500".
  const int64_t seconds = milliseconds / 1000;
  const unsigned long long hours = static_cast<unsigned long long>(seconds / 3600);
  const unsigned long long minutes = static_cast<unsigned long long>((seconds / 60) % 60);
  const unsigned long long secs = static_cast<unsigned long long>(seconds % 60);
  const unsigned long long millis = static_cast<unsigned long long>(milliseconds - seconds * 1000);
  // Four numbers of at most 20 digits, three colons and the terminator need 84 bytes, so the text
  // is not cut.
  char text[96];
  std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu:%02llu", hours, minutes, secs, millis);
  return text;
}

bool RunPlaybackConsoleCommand(Rewindle& device, const std::string& word) {
  if (word == "supported-version") {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Supported Archive Version: %u", device.GetStatus().supportedVersion);
  } else if (word == "loaded-version") {
    // One copy of the status is used for both the test and the output, so the version belongs to
    // the same moment as the loaded flag.
    const Rewindle::Status status = device.GetStatus();
    if (status.loaded) {
      QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Loaded Archive Version: %u", status.loadedVersion);
    } else {
      QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "No loaded archive");
    }
  } else if (word == "playback-status") {
    const Rewindle::Status status = device.GetStatus();
    // The loaded flag is tested first, so "Playing" is shown only for a loaded archive.
    const char* state = !status.loaded   ? "Unloaded - Ready To Play"
                        : status.playing ? "Playing"
                                         : "Loaded - Ready To Play";
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Playback Status: %s", state);
  } else if (word == "playback-path") {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "%s", PrintableText(device.GetStatus().archivePath).c_str());
  } else if (word == "load-playback") {
    device.LoadArchive();
  } else if (word == "unload-playback") {
    // The console unloads whatever the playback does.
    bool wasLoaded = false;
    // wasLoaded is there only because the call takes it; the console does not use it.
    device.UnloadArchive(Rewindle::UnloadRule::Always, wasLoaded);
  } else if (word == "start-playback") {
    device.StartPlayback();
  } else if (word == "stop-playback") {
    device.StopPlayback();
  } else if (word == "recording-duration") {
    // ReadManifest in recordingarchive.cpp refuses durations above INT64_MAX, so a duration taken
    // from a manifest keeps its value in this cast.
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Current Recording Duration: %s",
               FormatPlaybackTime(static_cast<int64_t>(device.GetStatus().durationMs)).c_str());
  } else if (word == "playback-timer") {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Current Playback Timer: %s",
                      FormatPlaybackTime(device.GetStatus().timerMs).c_str());
  } else {
    // Nothing is logged for an unknown word, which includes the empty word of a blank line; that
    // is left to the caller.
    return false;
  }
  return true;
}

// Kept exactly as this program has always printed it, wording included:
// scripts and users compare it byte for byte.
std::string PlaybackConsoleHelpText() {
  // The rule is a std::string so that + can join it to the literals; the quoted lines below it are
  // one literal, joined at compile time.
  return std::string(80, '-') + "\n" +
         "Playback Commands:\n"
         "supported-version                     - displays the current supported archive\n"
         "                                        version\n"
         "loaded-version                        - displays the current loaded archive\n"
         "                                        version (pre-upgrade)\n"
         "playback-status                       - displays the current playback status\n"
         "playback-path                         - displays the current playback path\n"
         "start-playback                        - starts playback if it isnt already\n"
         "stop-playback                         - stops any active playback\n"
         "load-playback                         - loads the current playback archive\n"
         "                                        if possible\n"
         "unload-playback                       - unloads the current playback archive\n"
         "                                        if possible\n"
         "playback-timer                        - prints the current playback timer\n"
         "recording-duration                    - prints the recording duration of the\n"
         "                                        currently loaded archive\n";
}

}  // namespace qv
