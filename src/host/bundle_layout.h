// Part of host_common (see paths.h): where things lie in an application
// bundle, X.app/Contents/{Info.plist,MacOS/<executable>,Resources/}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host::plist {
class Document;
}  // namespace host::plist

namespace host::bundle_layout {

inline constexpr std::string_view kAppExtension = ".app";

// A bundle's folder name: something in front of ".app" (case-sensitive).
bool isBundleName(std::string_view name);

// The name without its ".app" when it is a bundle's name, else unchanged.
std::string withoutAppExtension(std::string_view name);

// <bundle>/Contents/Info.plist
std::string infoPlistPath(const std::string& bundle);

// The name of the bundle's executable in Contents/MacOS: the Info.plist's
// CFBundleExecutable, else the bundle's folder name without ".app"; either
// only when it is one path component, so the executable lies in the bundle's
// own MacOS folder. nullopt when neither is. A "/" at the end of `bundle`
// does not count.
std::optional<std::string> executableName(const std::string& bundle);

// <bundle>/Contents/MacOS/<executableName>, not looked at; nullopt when the
// bundle has no executable name.
std::optional<std::string> executablePath(const std::string& bundle);

// executablePath with the bundle's Info.plist already read (`info`: nullopt
// when it could not be), so a caller that wants more of it reads it once.
std::optional<std::string> executablePath(const std::string& bundle,
                                          const std::optional<plist::Document>& info);

// The other way round: the bundle folder when `executable` lies directly in
// <X>.app/Contents/MacOS/ (X not empty), else nullopt. Text only.
std::optional<std::string> bundleOfExecutable(const std::string& executable);

}  // namespace host::bundle_layout
