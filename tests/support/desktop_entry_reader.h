// A desktop entry's Exec value read back the way the Desktop Entry rules
// say a launcher reads it, written from those rules independently of the
// code that writes entries: the string-value escapes undone first, then the
// value split into arguments at blanks outside double quotes, with \", \`,
// \$ and \\ inside quotes giving the character itself, and "%%" a "%".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// nullopt when the value breaks the rules (an unknown string escape, an
// unclosed quote, a backslash escape other than the four inside quotes, a
// "`" or "$" inside quotes without its backslash, a reserved character
// outside quotes, a field code other than "%%"), as desktop-file-validate
// refuses it.
inline std::optional<std::vector<std::string>> unquoteExec(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      // Other escapes are left for the quoting rules below.
      default:
        text += '\\';
        text += value[i];
    }
  }
  std::vector<std::string> arguments;
  std::string current;
  bool inWord = false, quoted = false;
  constexpr std::string_view kReserved = "\t\n\"'\\><~|&;$*?#()`";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (++i == text.size()) return std::nullopt;
        char next = text[i];
        if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
        current += next;
      } else if (c == '%') {
        if (++i == text.size() || text[i] != '%') return std::nullopt;
        current += '%';
      } else if (c == '`' || c == '$') {
        return std::nullopt;  // must be escaped inside quotes, as the validator says
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ') {
      if (inWord) arguments.push_back(current);
      current.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      if (++i == text.size() || text[i] != '%') return std::nullopt;
      current += '%';
    } else if (kReserved.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) arguments.push_back(current);
  return arguments;
}

// The value of `key` in the [Desktop Entry] group, as written (escapes kept).
inline std::optional<std::string> entryValue(std::string_view contents, std::string_view key) {
  bool inGroup = false;
  while (!contents.empty()) {
    size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (line.starts_with("[")) {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (inGroup && line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
