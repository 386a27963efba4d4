// The agent's launch property list: the pure parts of deciding whether the
// drive's copy is newer than the installed one, and of rewriting its paths
// for the current user. The operations that read and write the files are
// AppDelegate::compareVersion, copyPList2PC and modifyPlist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::plist {
class Document;
}

namespace cvn::agent_plist {

// The key that carries the agent's version, and the three path keys that are
// rewritten, in the order they are rewritten.
inline constexpr const char* kVersionKey = "MountWatchVersion";
inline constexpr const char* kPathKeys[] = {"Program", "StandardErrorPath", "StandardOutPath"};

// The home folder the drive's copy is written for.
inline constexpr std::string_view kTemplateHome = "/Users/quill";

struct VersionDecision {
  // true: the drive's copy is to be installed over the installed one.
  bool driveIsNewer = false;
  // true only when three-part versions compared and the drive's was greater:
  // that one outcome is logged as "launcher version is large macDevice
  // version".
  bool logLarger = false;
};

// A version's components: the text cut at every "." (so "" is one empty
// component and "1..2" is three).
std::vector<std::string> splitVersion(const std::string& version);

// A component as an integer: leading white space skipped, an optional sign,
// then decimal digits up to the first other character; no number gives 0;
// values beyond the 32-bit signed range are clamped to its bounds.
int32_t componentValue(std::string_view component);

// The whole decision, from the two versions' text forms (nullopt: that copy
// has no version).
VersionDecision decideVersion(const std::optional<std::string>& driveVersion,
                              const std::optional<std::string>& installedVersion);

// Every occurrence of the template home folder replaced by `home`: plain,
// case-sensitive, left to right, matches not overlapping.
std::string replaceTemplateHome(const std::string& value, const std::string& home);

// Rewrites the three path keys of a dictionary document for `home`, in key
// order; a key that is absent stays absent. `onValue` (may be empty) sees
// each present key and its text form before the rewrite. false when the
// document is not a dictionary (then nothing changed).
bool rewritePathKeys(
    host::plist::Document& document, const std::string& home,
    const std::function<void(const std::string& key, const std::string& value)>& onValue);

}  // namespace cvn::agent_plist
