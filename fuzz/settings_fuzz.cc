// Feeds arbitrary bytes through the settings-file reader: decoding, line
// cutting and entry parsing must never crash, and every entry must come back
// whole (key + "=" + value is the line it came from).
#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto text = cvn::settings::decodeText(bytes);
  if (!text) return 0;
  size_t total = 0;
  for (const auto& line : cvn::settings::splitLines(*text)) {
    total += line.size();
    if (auto entry = cvn::settings::parseLine(line)) {
      if (entry->key + "=" + entry->value != line) __builtin_trap();
      if (entry->key.find('=') != std::string::npos) __builtin_trap();
    }
  }
  if (total > text->size()) __builtin_trap();
  return 0;
}
