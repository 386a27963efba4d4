#include "launcher/settings.h"

#include <cstdint>

#include "host/files.h"
#include "launcher/app_delegate.h"
#include "launcher/text.h"

namespace cvn {
namespace settings {

std::optional<std::string> decodeText(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > n) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += length;
  }
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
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
      current.clear();
      i += separator;
    } else {
      current += text[i];
      ++i;
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

std::optional<Entry> parseLine(const std::string& line) {
  size_t equals = line.find('=');
  if (equals == std::string::npos) return std::nullopt;
  return Entry{line.substr(0, equals), line.substr(equals + 1)};
}

}  // namespace settings

void AppDelegate::loadConfigFile(const std::string& path, Dictionary& target) {
  NSLog("loadConfigFile");
  std::optional<std::string> text;
  if (auto bytes = host::files::readFile(path)) text = settings::decodeText(*bytes);
  NSLog("fileContents = " + orNull(text));
  std::vector<std::string> lines;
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
  auto found = dictionary.find("cvnAppName");
  if (found == dictionary.end()) return std::nullopt;
  std::string name = found->second;
  NSLog("name: " + name);
  return name;
}

}  // namespace cvn
