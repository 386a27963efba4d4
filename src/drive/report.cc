/*
 * Collects findings in the order they are added and renders them as a table or as JSON. Both forms
 * read the same list and take their totals from count, so they agree on the verdict: a single
 * kUnfit row makes the drive unfit, while warnings do not. Text in the table is padded by
 * characters rather than bytes, and text in the JSON goes through jsonString.
 */
#include "drive/report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace cvn::drive {

const char* levelName(Level level) {
  switch (level) {
    case Level::kOk:
      return "ok";
    case Level::kInfo:
      return "info";
    case Level::kNote:
      return "note";
    case Level::kWarning:
      return "warning";
    case Level::kUnfit:
      return "UNFIT";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new level is left out.
  return "?";
}

void Report::add(std::string section, std::string item, Level level, std::string detail) {
  findings_.push_back({std::move(section), std::move(item), level, std::move(detail)});
}

bool Report::fit() const { return count(Level::kUnfit) == 0; }

size_t Report::count(Level level) const {
  return static_cast<size_t>(std::count_if(findings_.begin(), findings_.end(),
                                           [level](const Finding& f) { return f.level == level; }));
}

std::vector<Finding> Report::section(const std::string& name) const {
  std::vector<Finding> rows;
  for (const auto& f : findings_) {
    if (f.section == name) rows.push_back(f);
  }
  return rows;
}

namespace {

// Display width of UTF-8 text: one column per character (good enough for the
// names and paths in the first columns).
size_t columns(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" takes
    // one column.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `text` then blanks up to `width` columns, appended to `out`.
void appendPadded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  size_t used = columns(text);
  if (used < width) out.append(width - used, ' ');
}

}  // namespace

std::string Report::toTable() const {
  // The item column is capped so a long path does not push every detail off
  // the screen; a longer item simply overflows its column.
  size_t sectionWidth = 7, itemWidth = 4;
  for (const auto& f : findings_) {
    sectionWidth = std::max(sectionWidth, columns(f.section));
    itemWidth = std::max(itemWidth, std::min<size_t>(columns(f.item), 28));
  }
  // Appended piece by piece: a report has dozens of rows.
  std::string out;
  auto row = [&](std::string_view section, std::string_view item, std::string_view result,
                 std::string_view detail) {
    appendPadded(out, section, sectionWidth);
    out.append("  ");
    appendPadded(out, item, itemWidth);
    out.append("  ");
    // 7 is the length of "warning", the longest level name.
    appendPadded(out, result, 7);
    out.append("  ").append(detail).append("\n");
  };
  size_t bytes = 0;
  for (const auto& f : findings_) bytes += f.section.size() + f.item.size() + f.detail.size();
  // Only an estimate to avoid regrowing. Each row needs 14 bytes beside its two padded columns and
  // the detail: three gaps of 2, the result's 7 and the LF.
  out.reserve(bytes + (findings_.size() + 1) * (sectionWidth + itemWidth + 16) + 64);
  row("SECTION", "ITEM", "RESULT", "DETAIL");
  for (const auto& f : findings_) row(f.section, f.item, levelName(f.level), f.detail);
  size_t unfit = count(Level::kUnfit), warnings = count(Level::kWarning);
  out += "\n";
  if (unfit == 0) {
    out += "FIT";
  } else {
    out += "UNFIT: " + std::to_string(unfit) + " problem" + (unfit == 1 ? "" : "s");
  }
  if (warnings) out += ", " + std::to_string(warnings) + " warning" + (warnings == 1 ? "" : "s");
  out += "\n";
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // No step in the loop header, because each branch moves `i` by as many bytes as it used.
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The lead byte tells the length: 0xE2 gives 3. A stray continuation byte such as 0x80 gives
      // 0 and is replaced.
      size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
      // below within the text.
      bool valid = length != 0 && i + length <= n;
      for (size_t k = 1; valid && k < length; ++k) valid = (p[i + k] & 0xC0) == 0x80;
      if (valid) {
        out.append(text, i, length);
        i += length;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string Report::toJson() const {
  std::string out = "{\n  \"fit\": ";
  out += fit() ? "true" : "false";
  out += ",\n  \"unfit\": " + std::to_string(count(Level::kUnfit));
  out += ",\n  \"warnings\": " + std::to_string(count(Level::kWarning));
  out += ",\n  \"findings\": [";
  bool first = true;
  for (const auto& f : findings_) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    // levelName gives "UNFIT" in capitals for the table, while scripts get "unfit" like the other
    // levels.
    out += "{\"section\": " + jsonString(f.section) + ", \"item\": " + jsonString(f.item) +
           ", \"level\": " + jsonString(f.level == Level::kUnfit ? "unfit" : levelName(f.level)) +
           ", \"detail\": " + jsonString(f.detail) + "}";
  }
  out += "\n  ],\n  \"decision\": {";
  first = true;
  // These rows appear among the findings as well. The item becomes a key here, so each decision
  // row needs an item of its own.
  for (const auto& f : findings_) {
    if (f.section != "decision") continue;
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += jsonString(f.item) + ": " + jsonString(f.detail);
  }
  out += "\n  }\n}\n";
  return out;
}

}  // namespace cvn::drive
