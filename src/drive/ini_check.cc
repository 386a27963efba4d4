/*
 * Decodes the bytes of the settings file, cuts and parses them with the launcher's settings
 * functions, and turns each finding into a report row. Decoding comes first and ends the check
 * when it fails, because every later step works on the decoded text. The lines come from the
 * launcher's splitter and their separators from a scanner here; the two lists are read side by
 * side by index, so both must cut at the same places. The check, the key suggestions and the
 * Markdown table all draw on one table of keys, so a key added there reaches all three.
 */
#include "drive/ini_check.h"

#include <algorithm>
#include <cctype>

#include "launcher/settings.h"
#include "launcher/settings_keys.h"

namespace cvn::drive {

// Filled during static initialisation, so initialisers in other source files must not count on it.
// Keeps the table's order, which decides ties in nearestKnownKey.
const std::vector<std::string> kKnownKeys = [] {
  std::vector<std::string> names;
  for (const keys::SettingKey& key : keys::kSettingKeys) names.push_back(key.name);
  return names;
}();

std::string settingsTableMarkdown() {
  auto models = [](unsigned bits) -> std::string {
    // Tested before the single bits, since a mask for every model would otherwise be spelled out
    // bit by bit.
    if (bits == keys::kEveryModel) return "all";
    std::string text;
    auto add = [&](unsigned bit, const char* name) {
      if (bits & bit) text += (text.empty() ? "" : ", ") + std::string(name);
    };
    add(keys::kTapKey, "`tapKey`");
    add(keys::kDriveCarry, "`driveCarry`");
    add(keys::kNoModel, "no model");
    return text;
  };
  std::string table = "| key | models | meaning | without it |\n|---|---|---|---|\n";
  for (const keys::SettingKey& key : keys::kSettingKeys) {
    std::string without = key.ifMissing;
    if (key.fileName) without += " (also when not one file name)";
    // The prefix goes in last and at the front, so it also stands before the file name remark. A
    // key that is not required but applies to every model gets no prefix.
    if (!key.required && key.models != keys::kEveryModel) without.insert(0, "optional: ");
    table.append("| `").append(key.name).append("` | ").append(models(key.models));
    table.append(" | ").append(key.meaning).append(" | ").append(without).append(" |\n");
  }
  return table;
}

namespace {

// Edit distance in half steps: a change of letter case costs 1, any other
// change 2, so "ModelType" is nearer to "modelType" than "modeType" is.
int distance(const std::string& a, const std::string& b) {
  // One row of the usual edit distance table: after round i, row[j] is the cost of turning the
  // first i characters of a into the first j of b. "ModelType" to "modelType" costs 1; to
  // "modeType" it costs 3, 1 for the M and 2 for the dropped l.
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(2 * j);
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the inner loop overwrites before the
    // substitution needs it.
    int diagonal = row[0];
    row[0] = static_cast<int>(2 * i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int substitute = 0;
      if (a[i - 1] != b[j - 1]) {
        bool caseOnly = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
        substitute = caseOnly ? 1 : 2;
      }
      int best = std::min({row[j] + 2, row[j - 1] + 2, diagonal + substitute});
      diagonal = row[j];
      row[j] = best;
    }
  }
  return row[b.size()];
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool isKnown(const std::string& key) {
  return std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end();
}

// The byte offset of the first character that is not UTF-8.
size_t firstBadByte(const std::string& bytes) {
  // Decodes one character at a time, with the length its lead byte announces. A stray continuation
  // byte falls into the length 4 case and is refused there, and substr clips a character cut off
  // at the end. For "ab" followed by 0xFF the answer is 2, counted from 0.
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (!settings::decodeText(bytes.substr(i, length))) return i;
    i += length;
  }
  return bytes.size();
}

// The line separators of `text`, in order, as the launcher's reader cuts
// them: each is the one ending the line of the same index.
std::vector<std::string> separators(const std::string& text) {
  // Stepping byte by byte is enough: in UTF-8 no continuation byte equals a control character or
  // one of the two lead bytes tested here.
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      // CR LF gives two entries, CR and then LF, with an empty line between them; checkIni
      // recognises the pair by that.
      found.push_back(text.substr(i, 1));
      i += 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      found.push_back(text.substr(i, 2));
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      found.push_back(text.substr(i, 3));
      i += 3;
    } else {
      ++i;
    }
  }
  return found;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// The first key in table order wins a tie, as only a smaller distance replaces it. The limit is
// the longer length in half steps: "tap" against "tapKey" costs 6 and passes at 6, "ta" costs 8
// and does not. An empty key therefore gets no suggestion.
std::string nearestKnownKey(const std::string& key) {
  std::string best;
  int bestDistance = 0;
  for (const auto& known : kKnownKeys) {
    int d = distance(key, known);
    if (best.empty() || d < bestDistance) {
      best = known;
      bestDistance = d;
    }
  }
  // Beyond about half the key's length the guess helps nobody.
  if (bestDistance > static_cast<int>(std::max(key.size(), best.size()))) return {};
  return best;
}

IniResult checkIni(const std::string& bytes, Report& report) {
  IniResult result;
  result.readable = true;
  const std::string kSection = "settings";

  std::optional<std::string> text = settings::decodeText(bytes);
  if (!text) {
    size_t at = firstBadByte(bytes);
    report.add(kSection, "cvn.ini", Level::kUnfit,
               "not UTF-8 (byte " + std::to_string(at) +
                   "): the launcher reads no setting at all and stops with the failure alert");
    // Leaves utf8 false and entries empty, so this row is the only one added.
    return result;
  }
  result.utf8 = true;
  // Looks at the raw bytes, where the mark still stands whatever decoding does with it.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    report.add(kSection, "cvn.ini", Level::kNote,
               "starts with a byte-order mark; the launcher drops it");
  }

  std::vector<std::string> lines = settings::splitLines(*text);
  std::vector<std::string> ends = separators(*text);
  bool crlf = false, otherEnds = false;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] == "\n") continue;
    // The empty line between is what tells a real CR LF from a lone CR with an LF further on:
    // "a\rb\nc" has "b" there and counts as other line ends. The bound on i + 1 has to be tested
    // first.
    if (ends[i] == "\r" && i + 1 < ends.size() && ends[i + 1] == "\n" && lines[i + 1].empty()) {
      crlf = true;
    } else {
      otherEnds = true;
    }
  }
  if (crlf) {
    report.add(kSection, "cvn.ini", Level::kNote,
               "CR LF line ends: values carry no CR, each CR LF also makes one empty line");
  }
  if (otherEnds) {
    report.add(kSection, "cvn.ini", Level::kWarning,
               "line ends other than LF and CR LF (CR, form feed, vertical tab, U+0085, "
               "U+2028 or U+2029): each one ends a line for the launcher");
  }

  // The number a text editor shows: a CR LF pair is one line end.
  std::map<std::string, std::vector<size_t>> linesOfKey;
  // For "a\r\nb" the launcher has three lines; the empty one moves the count to 2 and "b" stays at
  // 2, as an editor shows it.
  size_t editorLine = 1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      bool secondHalfOfCrLf =
          ends[i - 1] == "\n" && i >= 2 && ends[i - 2] == "\r" && lines[i - 1].empty();
      if (!secondHalfOfCrLf) ++editorLine;
    }
    const std::string& line = lines[i];
    const std::string where = "line " + std::to_string(editorLine);
    std::optional<settings::Entry> entry = settings::parseLine(line);
    if (!entry) {
      // Blank lines pass in silence, among them the empty ones that CR LF makes.
      if (!trimmed(line).empty()) {
        report.add(kSection, where, Level::kNote, "no \"=\": the launcher skips " + quoted(line));
      }
      continue;
    }
    // The key is kept with its blanks, so " x" and "x" are two keys here and not a repeat.
    linesOfKey[entry->key].push_back(editorLine);
    result.entries[entry->key] = entry->value;

    std::string bare = trimmed(entry->key);
    bool blankAroundKey = bare != entry->key;
    if (blankAroundKey && isKnown(bare)) {
      report.add(kSection, where, Level::kWarning,
                 "blank around the key: the launcher reads the key " + quoted(entry->key) +
                     ", not " + bare + ", so this line sets nothing it uses");
    } else if (!isKnown(entry->key)) {
      std::string nearest = nearestKnownKey(bare.empty() ? entry->key : bare);
      report.add(kSection, where, Level::kWarning,
                 "unknown key " + quoted(entry->key) +
                     (nearest.empty() ? std::string(": the launcher ignores it")
                                      : "; nearest known key: " + nearest));
    }
    // The empty test must come first: front() and back() are undefined on an empty string.
    if (!entry->value.empty() && (isBlank(entry->value.front()) || isBlank(entry->value.back()))) {
      report.add(kSection, where, Level::kWarning,
                 "blank at the start or end of the value of " + bare +
                     ": it is part of the value " + quoted(entry->value));
    }
  }

  for (const auto& [key, at] : linesOfKey) {
    // Line numbers were added in file order, so back() is the line whose value also stayed in
    // result.entries.
    if (at.size() < 2) continue;
    std::string list;
    for (size_t n : at) list += (list.empty() ? "" : ", ") + std::to_string(n);
    report.add(
        kSection, key.empty() ? "(empty key)" : key, Level::kWarning,
        "set on lines " + list + "; the last one (line " + std::to_string(at.back()) + ") wins");
  }
  report.add(kSection, "cvn.ini", Level::kOk,
             std::to_string(lines.size()) + " lines as the launcher counts them, " +
                 std::to_string(result.entries.size()) + " keys");
  return result;
}

}  // namespace cvn::drive
