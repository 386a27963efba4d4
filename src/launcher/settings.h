// The cvn.ini format, as a pure parser:
// - UTF-8 text; bytes that are not valid UTF-8 give no text at all;
// - a byte-order mark at the very start is dropped;
// - every U+000A, U+000B, U+000C, U+000D, U+0085, U+2028 and U+2029 ends a
//   line by itself (a CR LF pair leaves an empty line between the two);
// - a line holding "=" is an entry: key before the first "=", value after
//   it, nothing trimmed; other lines carry nothing; the last line of a key
//   wins.
// Hand-written: no ini reader we could link splits lines at every Unicode
// line separator and trims nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cvn::settings {

// The file's bytes as text, or nullopt when they are not valid UTF-8.
std::optional<std::string> decodeText(const std::string& bytes);

// The text cut at every line separator; an empty text is one empty line.
std::vector<std::string> splitLines(const std::string& text);

struct Entry {
  std::string key;
  std::string value;
};

// The entry a line holds, or nullopt when it has no "=".
std::optional<Entry> parseLine(const std::string& line);

}  // namespace cvn::settings
