/*
 * Derives names and paths inside a bundle, mostly from text alone. Only executableName, and the
 * one-argument executablePath through it, read the Info.plist from disk; the other overload takes
 * it already read. Both ways end in executableNameWith, which makes the choice of name, so they
 * agree on the same bundle.
 */
#include "host/bundle_layout.h"

#include "host/paths.h"
#include "host/plist.h"

namespace host::bundle_layout {
namespace {

// Between a bundle's folder and its executable's name.
constexpr std::string_view kExecutableFolder = "/Contents/MacOS/";

// Stops at one character, so "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string_view lastComponent(std::string_view path) {
  // A path ending in "/" gives an empty name, so callers strip the slashes first.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isBundleName(std::string_view name) {
  // ".app" alone is no bundle: its size must be greater than the extension's 4.
  return name.size() > kAppExtension.size() && name.ends_with(kAppExtension);
}

std::string withoutAppExtension(std::string_view name) {
  if (isBundleName(name)) name.remove_suffix(kAppExtension.size());
  return std::string(name);
}

std::string infoPlistPath(const std::string& bundle) { return bundle + "/Contents/Info.plist"; }

namespace {

std::optional<std::string> executableNameWith(const std::string& folder,
                                              const std::optional<plist::Document>& info) {
  if (info) {
    std::optional<std::string> name = info->textValue("CFBundleExecutable");
    // An unusable name in the plist is passed over, not an error: X.app then falls back to "X".
    if (name && paths::isSinglePathComponent(*name)) return name;
  }
  std::string name = withoutAppExtension(lastComponent(folder));
  if (!paths::isSinglePathComponent(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> executableName(const std::string& bundle) {
  const std::string folder = withoutTrailingSlashes(bundle);
  return executableNameWith(folder, plist::Document::readFile(infoPlistPath(folder)));
}

std::optional<std::string> executablePath(const std::string& bundle) {
  std::optional<std::string> name = executableName(bundle);
  if (!name) return std::nullopt;
  return withoutTrailingSlashes(bundle) + std::string(kExecutableFolder) + *name;
}

std::optional<std::string> executablePath(const std::string& bundle,
                                          const std::optional<plist::Document>& info) {
  const std::string folder = withoutTrailingSlashes(bundle);
  std::optional<std::string> name = executableNameWith(folder, info);
  if (!name) return std::nullopt;
  return folder + std::string(kExecutableFolder) + *name;
}

std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  size_t slash = executable.rfind('/');
  // Without a slash, or with nothing after the last one, there is no executable name.
  if (slash == std::string::npos || slash + 1 >= executable.size()) return std::nullopt;
  std::string_view folder(executable.data(), slash + 1);  // ends in "/"
  // "/a/X.app/Contents/MacOS/run" passes and leaves "/a/X.app"; "/a/X.app/Contents/MacOS/sub/run"
  // does not, as its folder ends in "sub/".
  if (!folder.ends_with(kExecutableFolder)) return std::nullopt;
  std::string_view bundle = folder.substr(0, folder.size() - kExecutableFolder.size());
  if (!isBundleName(lastComponent(bundle))) return std::nullopt;
  return std::string(bundle);
}

}  // namespace host::bundle_layout
