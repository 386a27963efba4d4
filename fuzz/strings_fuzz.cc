// The string-table reader on arbitrary bytes: it must never crash, and a
// table it accepts, written back out in the text form, must read back as the
// same table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/linux/strings_table.h"
#include "host/text.h"

namespace {

// Valid UTF-8 apart from NUL bytes (which the text form writes as \000).
bool isText(const std::string& s) {
  size_t start = 0;
  for (;;) {
    size_t end = s.find('\0', start);
    size_t length = (end == std::string::npos ? s.size() : end) - start;
    if (!host::text::isValidUtf8(std::string_view(s).substr(start, length))) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\0') {
      out += "\\000";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto table = host::parseStringsTable(bytes);
  if (!table) return 0;

  std::string text = "/* written back */\n";
  for (const auto& [key, value] : *table) {
    // Property lists may carry strings that are no text; those cannot be
    // written in the text form.
    if (!isText(key) || !isText(value)) return 0;
    text += quote(key) + " = " + quote(value) + ";\n";
  }
  auto again = host::parseStringsTable(text);
  if (!again || *again != *table) __builtin_trap();
  return 0;
}
