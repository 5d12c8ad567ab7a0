/*
 * Tests, edits, splits and escapes strings byte by byte, independent of the locale. The editing
 * helpers change their argument in place, while the others build a new result. RemovePrefix relies
 * on StartsWith, and SplitCommandLine uses ReplaceAll to unescape quoted arguments. PrintableText
 * walks its input once and asks a UTF-8 check which multi-byte characters may pass unescaped.
 */
#include "stringutils.h"

#include <cstdio>
#include <istream>
#include <sstream>

namespace qv {

bool StartsWith(const std::string& s, const std::string& prefix) {
  // Equal strings do not match: "abc" does not start with "abc" here, so RemovePrefix never leaves
  // an empty string.
  return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool RemovePrefix(std::string& s, const std::string& prefix) {
  if (!StartsWith(s, prefix)) return false;
  s.erase(0, prefix.size());
  return true;
}

bool MoveSubstring(std::string& s, const std::string& part, std::size_t pos) {
  const std::size_t at = s.find(part);
  if (at == std::string::npos) return false;
  // The work is done on a copy, so s is unchanged if insert throws. Moving "b" to 2 in "abcd" goes
  // through "acd" to "acbd".
  std::string shortened = s;
  shortened.erase(at, part.size());
  shortened.insert(pos, part);  // throws std::out_of_range past the end
  s = std::move(shortened);
  return true;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping over the inserted text also guarantees an end: replacing "a" by "aa" would
    // otherwise find its own output forever.
    pos += to.size();
  }
}

std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (delimiter.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(delimiter, start);
    const std::size_t end = found == std::string::npos ? text.size() : found;
    if (keepEmpty || end > start) pieces.push_back(text.substr(start, end - start));
    start = end + delimiter.size();
    // After a trailing delimiter start equals the size, as in "a," where it is 2, and one empty
    // piece is due. When no delimiter was found, start lies beyond the size and nothing is added.
    if (start >= text.size()) {
      if (keepEmpty && start == text.size()) pieces.emplace_back();
      return pieces;
    }
  }
}

std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
    std::size_t end = newline;
    if (keepLineEnds) {
      end = newline + 1;
    } else if (end > start && text[end - 1] == '\r') {
      --end;
    }
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> args;
  std::istringstream in(text);
  in >> std::ws;
  // The next character decides how the following token ends. In a "b c" d the first read stops at
  // the blank, the quote is then seen and consumed, and the second read runs to the closing quote.
  bool quoted = in.peek() == '"';
  std::string token;
  while (std::getline(in, token, quoted ? '"' : ' ')) {
    if (token.empty()) continue;  // also consumes an opening quote or a blank after a closing one
    if (quoted) {
      ReplaceAll(token, "\\ ", " ");
      // Trailing control whitespace is trimmed, but blanks stay. The argument may become empty and
      // is still added, which is why the branch below tests for an empty last argument before
      // calling back().
      const std::size_t keep = token.find_last_not_of("\t\n\r\f\v");
      token.erase(keep == std::string::npos ? 0 : keep + 1);
      args.push_back(token);
    } else if (!args.empty() && !args.back().empty() && args.back().back() == '\\') {
      args.back().back() = ' ';  // "\ " joins two words
      args.back() += token;
    } else {
      args.push_back(token);
    }
    quoted = in.peek() == '"';
    if (quoted) in.get();
  }
  return args;
}

std::string ToLower(const std::string& s) {
  std::string lower = s;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at `at` (2 to 4 bytes), or 0
// when the bytes there are no such character or encode a C1 control.
std::size_t Utf8CharLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080..U+009F are the C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong forms
    if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong forms
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so a character truncated by the end of the text is rejected
  // before its missing bytes are read.
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

}  // namespace

std::string PrintableText(const std::string& text, std::size_t maxBytes) {
  std::size_t end = text.size();
  if (end > maxBytes) {
    // For "a" followed by the bytes C3 A9 and a limit of 2, the cut falls on A9, so end moves back
    // to 1 and the result is "a...(3 bytes)".
    end = maxBytes;
    // Back to the start of a character cut in two (a character has at most
    // three continuation bytes).
    for (int back = 0; back < 3 && end > 0 && IsContinuation(static_cast<unsigned char>(text[end])); ++back) --end;
  }
  std::string out;
  out.reserve(end + 16);
  for (std::size_t i = 0; i < end;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t length = c >= 0x80 ? Utf8CharLength(text, i) : 0;
    if (length > 0 && i + length <= end) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
    // Only one byte is consumed, so reading resumes right behind a bad one: C3 followed by "A"
    // gives "\xC3A".
    ++i;
  }
  if (end < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // The word it's becomes 'it'\''s', and an empty text becomes '', which a shell still takes
      // as an argument.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace qv
