// What `cvn-drive check` finds, as rows of a plain table or as JSON for build
// scripts. A row says which part of the drive it is about, what it looked at,
// how bad it is and why.
#pragma once

#include <string>
#include <vector>

namespace cvn::drive {

enum class Level {
  kOk,       // looked at and as the launcher needs it
  kInfo,     // a fact: what the launcher would decide, a path, a version
  kNote,     // harmless but worth knowing (a byte-order mark, CR LF line ends)
  kWarning,  // works, but likely not what the maker meant
  kUnfit,    // the launcher fails, quits or waits in vain on a user's machine
};

const char* levelName(Level level);

struct Finding {
  std::string section;  // "settings", "model", "bundle", "agent", "file system", "decision"
  std::string item;     // what was looked at: a key, a line, a file
  Level level = Level::kInfo;
  std::string detail;
};

class Report {
 public:
  void add(std::string section, std::string item, Level level, std::string detail);
  const std::vector<Finding>& findings() const { return findings_; }
  // true when no row is unfit.
  bool fit() const;
  size_t count(Level level) const;
  // The rows of one section, or whose item is `item` (for tests and callers).
  std::vector<Finding> section(const std::string& name) const;

  // A plain table: one row per finding, columns padded, detail last.
  std::string toTable() const;
  // {"fit": ..., "unfit": n, "warnings": n, "findings": [...], "decision": {...}}
  // where "decision" maps each decision row's item to its detail.
  std::string toJson() const;

 private:
  std::vector<Finding> findings_;
};

// A JSON string literal of `text` (UTF-8 passed through, control characters
// escaped; bytes that are not UTF-8 are written as U+FFFD).
std::string jsonString(const std::string& text);

}  // namespace cvn::drive
