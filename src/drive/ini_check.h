// cvn.ini as the launcher reads it, with everything a maker may not have
// meant: blanks around "=", unknown or repeated keys, CR LF line ends, a
// byte-order mark, bytes that are not UTF-8, lines without "=". The text is
// cut and parsed by the launcher's own reader (launcher/settings.h), so the
// entries found here are exactly the launcher's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "drive/report.h"

namespace cvn::drive {

// The keys the launcher reads (launcher/settings_keys.h), by name.
extern const std::vector<std::string> kKnownKeys;

// The README's table of settings, made from the table of keys.
std::string settingsTableMarkdown();

// The known key closest to `key` (edit distance, letter case counting half);
// empty when none is within reach.
std::string nearestKnownKey(const std::string& key);

struct IniResult {
  bool readable = false;                       // the file could be read
  bool utf8 = false;                           // and is UTF-8 (else the launcher reads no setting)
  std::map<std::string, std::string> entries;  // what the launcher's dictionary holds
};

// Reads `bytes` (the file's content) and adds a "settings" row for each
// finding. `entries` equals what AppDelegate::loadConfigFile puts into the
// dictionary.
IniResult checkIni(const std::string& bytes, Report& report);

}  // namespace cvn::drive
