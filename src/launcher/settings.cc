/*
 * Turns the bytes of an ini file into the launcher's dictionary and answers lookups from it.
 * loadConfigFile decodes the bytes, cuts the text into lines and stores each parsed entry, so it
 * must run before getAttrValue or getAppName can find anything. Both return the stored text
 * unchecked; keys::accepted is the separate filter for values that name a file.
 */
#include "launcher/settings.h"

#include <cstdint>

#include "host/paths.h"
#include "host/text.h"
#include "launcher/app_delegate.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {
namespace settings {

std::optional<std::string> decodeText(const std::string& bytes) {
  if (!host::text::isValidUtf8(bytes)) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  return bytes;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t separator = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      separator = 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      separator = 2;  // U+0085
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      separator = 3;  // U+2028, U+2029
    }
    if (separator) {
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before it collects the next
      // line.
      current.clear();
      i += separator;
    } else {
      current += text[i];
      ++i;
    }
  }
  // What follows the last separator is a line too, even when empty: "a=1\n" gives "a=1" and "".
  lines.push_back(std::move(current));
  return lines;
}

std::optional<Entry> parseLine(const std::string& line) {
  size_t equals = line.find('=');
  if (equals == std::string::npos) return std::nullopt;
  // Only the first "=" cuts: "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty value,
  // not a missing one.
  return Entry{line.substr(0, equals), line.substr(equals + 1)};
}

}  // namespace settings

namespace keys {

std::optional<std::string> accepted(std::string_view key, const std::optional<std::string>& value) {
  const SettingKey* row = find(key);
  // A key without a row in the table passes through unchanged, like one whose row names no file.
  if (value && row && row->fileName && !host::paths::isSinglePathComponent(*value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace keys

void AppDelegate::loadConfigFile(const std::string& path, Dictionary& target) {
  NSLog("loadConfigFile");
  std::optional<std::string> text;
  if (auto bytes = host_.files->readFile(path, SIZE_MAX, nullptr)) {
    text = settings::decodeText(*bytes);
  }
  NSLog("fileContents = " + orNull(text));
  std::vector<std::string> lines;
  // A failed read and invalid UTF-8 both end here with no lines and leave the target as it was; an
  // empty file still logs "ui = 1".
  if (text) lines = settings::splitLines(*text);
  NSLog("ui = " + std::to_string(lines.size()));
  for (const auto& line : lines) {
    auto entry = settings::parseLine(line);
    if (!entry) {
      NSLog("string does not contain \"=\" ");
      continue;
    }
    NSLog("key = " + entry->key + ", value = " + entry->value);
    target[entry->key] = entry->value;
  }
}

std::optional<std::string> AppDelegate::getAttrValue(const std::string& key) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return std::nullopt;
  std::string value = found->second;
  NSLog("pathValue: " + value);
  return value;
}

std::optional<std::string> AppDelegate::getAppName() {
  auto found = dictionary.find(keys::kCvnAppName);
  if (found == dictionary.end()) return std::nullopt;
  std::string name = found->second;
  NSLog("name: " + name);
  return name;
}

}  // namespace cvn
