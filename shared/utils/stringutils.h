// Byte-wise string helpers for environment values, tool output and
// configuration words. No character-set conversion takes place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv {

// True only when `s` is strictly longer than `prefix` and begins with it.
bool StartsWith(const std::string& s, const std::string& prefix);
// When StartsWith holds, drops the prefix from `s` and returns true.
bool RemovePrefix(std::string& s, const std::string& prefix);
// Removes the first occurrence of `part` and inserts it again at `pos` of the
// shortened string. False when `part` does not occur; std::out_of_range when
// `pos` is beyond the shortened string.
bool MoveSubstring(std::string& s, const std::string& part, std::size_t pos);
// Replaces every occurrence of `from` (not empty) by `to`, left to right;
// inserted text is not searched again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to);
// Splits at every occurrence of the whole string `delimiter` (not empty).
// Empty pieces, including the one after a trailing delimiter, are kept only
// with keepEmpty. An empty text gives no pieces.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty);
// One entry per '\n'-terminated line plus a non-empty unterminated rest.
// Without keepLineEnds the '\n' and one '\r' before it are dropped.
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds);
// Splits a command line at blanks. A double quote right after the previous
// argument's delimiter starts a quoted argument that runs to the next double
// quote; "\ " is a blank inside an argument.
std::vector<std::string> SplitCommandLine(const std::string& text);
// 'A'..'Z' become 'a'..'z'; every other byte is unchanged.
std::string ToLower(const std::string& s);

// Text from outside (a recording, a peer, a request) made fit for one
// console or log line: every byte that a terminal could take as a control
// is written as "\xNN" (two upper-case hex digits), so such text can neither
// drive the terminal (retitle it, move the cursor) nor start a line of its
// own. Escaped are the bytes below 0x20, 0x7f, and every byte at or above
// 0x80 that is not part of a well-formed UTF-8 character or that encodes one
// of the C1 controls U+0080..U+009F (a lone 0x9b is a control sequence
// introducer on an 8-bit terminal); other UTF-8 text stays as it is. A
// backslash stays as it is too: the result is for reading, not for parsing
// back, and paths with backslashes keep their look.
//
// Text longer than `maxBytes` is cut to at most that many bytes (never in
// the middle of a UTF-8 character) before it is escaped, and its length is
// added: "first bytes...(70000 bytes)".
std::string PrintableText(const std::string& text, std::size_t maxBytes = std::string::npos);
// `text` as one word for a POSIX shell, whatever it holds: between single
// quotes, each single quote in it written as '\'' (close, an escaped quote,
// open again). For commands a user is told to paste.
std::string ShellQuoted(const std::string& text);
// How much of a name (channel, device, file) a log line shows.
constexpr std::size_t kLoggedNameBytes = 64;

}  // namespace qv
