// Prints the settings of cvn.ini as manual-page rows (roff), from the one
// key table the launcher and `cvn-drive check` read: the build puts them
// into cvn-drive.1 (cmake/man_page.cmake).
#include <cstdio>
#include <string>

#include "launcher/settings_keys.h"

namespace {

// The table's texts mark names with backticks; roff shows them in bold. A
// backslash is roff's escape, a leading dot or quote a request.
std::string roff(const char* text) {
  std::string out;
  bool bold = false;
  for (const char* p = text; *p; ++p) {
    if (*p == '`') {
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else if (*p == '\\') {
      out += "\\e";
    } else if (*p == '-') {
      out += "\\-";
    } else {
      out += *p;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string models(unsigned bits) {
  if (bits == cvn::keys::kEveryModel) return "every model";
  std::string list;
  auto add = [&](unsigned bit, const char* name) {
    if (!(bits & bit)) return;
    if (!list.empty()) list += ", ";
    list += name;
  };
  add(cvn::keys::kTapKey, "\\fBtapKey\\fR");
  add(cvn::keys::kDriveCarry, "\\fBdriveCarry\\fR");
  add(cvn::keys::kNoModel, "no model");
  return list;
}

}  // namespace

int main() {
  for (const cvn::keys::SettingKey& key : cvn::keys::kSettingKeys) {
    std::printf(".TP\n.B %s\n%s.\n.br\nModels: %s%s. Without it: %s%s.\n", key.name,
                roff(key.meaning).c_str(), models(key.models).c_str(),
                key.required ? " (needed)" : " (optional)", roff(key.ifMissing).c_str(),
                key.fileName ? " (also when it is not one file name)" : "");
  }
  return 0;
}
