/*
 * Turns the bytes of a string table into a key-to-value map, or into nullopt as a whole when any
 * part cannot be read. Binary property lists go straight to libplist; everything else is first
 * decoded to UTF-8, and then goes to libplist if it opens with XML markup or to the hand-written
 * parser if not. The parser walks one view of the decoded text with a single position that its
 * helpers share, so the order of their calls matters: blanks are skipped before a token is read.
 */
#include "host/linux/strings_table.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>

#include "host/files.h"
#include "host/plist.h"
#include "host/text.h"

namespace host {
namespace {

// Writes one code point as one to four UTF-8 bytes: 0x20AC gives E2 82 AC. Nothing is checked
// here; callers reject lone surrogates first, and the largest value they can build, from a
// surrogate pair, is 0x10FFFF.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 in the given byte order (the byte-order mark already dropped) to
// UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  // Reads two bytes, so index + 1 must be in range; the even-length check above ensures it. The
  // unsigned casts keep bytes from 0x80 up from being sign-extended. The bytes 20 AC give 0x20AC
  // in big-endian order and 0xAC20 in little-endian.
  auto unit = [&](size_t index) -> uint32_t {
    auto a = static_cast<unsigned char>(bytes[index]);
    auto b = static_cast<unsigned char>(bytes[index + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (isHighSurrogate(u)) {
      // A high half in the last unit has no partner, and reading one would run past the end.
      if (i + 2 >= bytes.size()) return std::nullopt;
      uint32_t low = unit(i + 2);
      if (!isLowSurrogate(low)) return std::nullopt;
      // Each half carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      // Skips the low half; the loop's own step skips the high one.
      i += 2;
    } else if (isLowSurrogate(u)) {
      return std::nullopt;
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The input as UTF-8 text, whatever form it came in.
std::optional<std::string> decodeText(std::string_view bytes) {
  std::optional<std::string> decoded;
  // Input shorter than two bytes reads as zeros here, so it matches neither UTF-16 mark and is
  // tried as UTF-8.
  auto b0 = bytes.size() >= 2 ? static_cast<unsigned char>(bytes[0]) : 0;
  auto b1 = bytes.size() >= 2 ? static_cast<unsigned char>(bytes[1]) : 0;
  if (b0 == 0xFE && b1 == 0xFF) {
    decoded = utf16ToUtf8(bytes.substr(2), true);
  } else if (b0 == 0xFF && b1 == 0xFE) {
    decoded = utf16ToUtf8(bytes.substr(2), false);
  } else {
    if (bytes.substr(0, 3) == kUtf8Mark) bytes.remove_prefix(3);
    if (text::isValidUtf8(bytes)) decoded = std::string(bytes);
  }
  // Tables saved once more by a tool that adds its own mark start with two
  // (FF FE FF FE): the second is no text either.
  if (decoded && decoded->compare(0, kUtf8Mark.size(), kUtf8Mark) == 0) {
    decoded->erase(0, kUtf8Mark.size());
  }
  return decoded;
}

// A property list whose root is a dictionary; its string values make the
// table, other values are passed over.
std::optional<StringsTable> tableFromPlist(std::string_view bytes) {
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  plist::Node owner(raw);
  plist_t root = owner.get();
  // The root stays null when libplist could not parse the bytes.
  if (!root) return std::nullopt;
  std::optional<StringsTable> table;
  if (plist_get_node_type(root) == PLIST_DICT) {
    // Created before the loop so that an empty dictionary yields an empty table, while a root of
    // another type leaves nullopt.
    table.emplace();
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(root, iter, &key, &value);
      // libplist signals the end of the dictionary with a null key. Each key and string it hands
      // out is a copy to be freed here, whereas the value node still belongs to the tree.
      if (!key) break;
      if (value && plist_get_node_type(value) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(value, &text);
        if (text) (*table)[key] = text;
        std::free(text);
      }
      std::free(key);
    }
    std::free(iter);
  }
  return table;
}

// Neither '=' nor ';' is in the set, so both end a bare word. Bytes of non-ASCII characters are
// not in it either; such strings need quotes.
bool isBareCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text form: entries, optionally wrapped in { } as an old-style
// property-list dictionary.
class TextParser {
 public:
  explicit TextParser(std::string_view text) : text_(text) {}

  // Returns the table only when the whole text was consumed; one bad entry discards all entries
  // before it. Text holding only blanks and comments gives an empty table.
  std::optional<StringsTable> parse() {
    StringsTable table;
    if (!skipBlanks()) return std::nullopt;
    bool braced = peek() == '{';
    if (braced) ++at_;
    for (;;) {
      if (!skipBlanks()) return std::nullopt;
      if (atEnd()) {
        if (braced) return std::nullopt;  // no closing brace
        return table;
      }
      if (braced && peek() == '}') {
        ++at_;
        // Only blanks and comments may follow the closing brace.
        if (!skipBlanks() || !atEnd()) return std::nullopt;
        return table;
      }
      std::optional<std::string> key = token();
      // The end must be ruled out before each peek(), which does no bounds check of its own.
      if (!key || !skipBlanks() || atEnd()) return std::nullopt;
      if (peek() == ';') {
        ++at_;
        table[*key] = *key;
        continue;
      }
      if (peek() != '=') return std::nullopt;
      ++at_;
      if (!skipBlanks()) return std::nullopt;
      std::optional<std::string> value = token();
      // The ';' is required after the last entry too.
      if (!value || !skipBlanks() || atEnd() || peek() != ';') return std::nullopt;
      ++at_;
      table[*key] = std::move(*value);
    }
  }

 private:
  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }

  // Blanks and comments; false for a comment that never ends.
  bool skipBlanks() {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
        size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return false;
        at_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  std::optional<std::string> token() {
    if (atEnd()) return std::nullopt;
    if (peek() == '"') return quoted();
    size_t start = at_;
    while (!atEnd() && isBareCharacter(peek())) ++at_;
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // Up to four hex digits after \U; nullopt when there are none.
  std::optional<uint32_t> hexEscape() {
    uint32_t value = 0;
    int digits = 0;
    // Stops after four digits even if more follow: \U00e9a is the character 0xE9 and then the
    // letter a. Fewer digits also count, so \U41 before a quote is 0x41, the letter A.
    while (digits < 4 && !atEnd() && hexValue(peek()) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hexValue(peek()));
      ++at_;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // Expects the position on the opening quote and leaves it just behind the closing one. Line
  // breaks inside the quotes are kept as they are; text that ends before the closing quote gives
  // nullopt.
  std::optional<std::string> quoted() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      if (atEnd()) return std::nullopt;
      char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return std::nullopt;
      char e = text_[at_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'U':
        case 'u': {
          std::optional<uint32_t> cp = hexEscape();
          if (!cp) {
            // No hex digit follows: the letter stands for itself, as any
            // other escaped character without a meaning of its own does.
            out += e;
            break;
          }
          if (isHighSurrogate(*cp)) {
            // The other half must follow at once as a second escape.
            if (text_.substr(at_, 2) != "\\U" && text_.substr(at_, 2) != "\\u") {
              return std::nullopt;
            }
            // Steps over the backslash and the letter, since hexEscape() expects to start at the
            // first digit.
            at_ += 2;
            std::optional<uint32_t> low = hexEscape();
            if (!low || !isLowSurrogate(*low)) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (isLowSurrogate(*cp)) {
            return std::nullopt;
          }
          appendUtf8(out, *cp);
          break;
        }
        default:
          // One to three octal digits name a code point, not a raw byte: \101 is 1, then 8, then
          // 65, the letter A, and \351 becomes the two UTF-8 bytes of 0xE9. The digits 8 and 9
          // stand for themselves.
          if (e >= '0' && e <= '7') {
            uint32_t value = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++k) {
              value = value * 8 + static_cast<uint32_t>(text_[at_++] - '0');
            }
            appendUtf8(out, value);
          } else {
            // \" \\ \' and any other character stand for themselves.
            out += e;
          }
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A text table cannot begin with '<', which is neither a quote, a brace nor a bare character, so
// this test takes no valid text table away from the parser.
bool startsWithMarkup(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  text.remove_prefix(i);
  return text.substr(0, 5) == "<?xml" || text.substr(0, 9) == "<!DOCTYPE" ||
         text.substr(0, 6) == "<plist";
}

}  // namespace

// The binary form is tested on the raw bytes because it is not text and decoding could reject it.
// Markup is tested after decoding, so a byte-order mark cannot hide it.
std::optional<StringsTable> parseStringsTable(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") return tableFromPlist(bytes);
  std::optional<std::string> text = decodeText(bytes);
  if (!text) return std::nullopt;
  if (startsWithMarkup(*text)) return tableFromPlist(*text);
  return TextParser(*text).parse();
}

// An unreadable file and a malformed table both come back as nullopt, so the caller cannot tell
// them apart.
std::optional<StringsTable> readStringsTable(const std::string& path) {
  std::optional<std::string> bytes = files::readFile(path);
  if (!bytes) return std::nullopt;
  return parseStringsTable(*bytes);
}

}  // namespace host
