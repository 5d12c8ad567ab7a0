// The playback commands of the program's console.
//
// A console line is matched by its first word (leading blanks skipped, the
// rest of the line ignored) against ten commands, exactly and in this order:
// supported-version, loaded-version, playback-status, playback-path,
// load-playback, unload-playback, start-playback, stop-playback,
// recording-duration, playback-timer. Their output lines are raw info
// records; the operations they call report their own failures, and the
// command counts as handled whatever those return.
//
// Threads: RunPlaybackConsoleCommand touches the device and must run on the
// device thread (the application posts it there through the device's
// host). The text helpers are pure and may run anywhere.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class Rewindle;

// The first blank-separated word of `line`; "" for a blank line.
std::string FirstWord(const std::string& line);
// "h:mm:ss:ms" from a millisecond count: hours unpadded, minutes and seconds
// two digits, milliseconds at least two digits ("1:02:03:04", "0:00:00:123").
std::string FormatPlaybackTime(int64_t milliseconds);
// Carries out the command named `word`; false when it names none.
bool RunPlaybackConsoleCommand(Rewindle& device, const std::string& word);
// The playback section of the console help screen (after its own rule).
std::string PlaybackConsoleHelpText();

}  // namespace qv
