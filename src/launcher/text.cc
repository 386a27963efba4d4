/*
 * Joins and splits paths purely as text, without asking the file system, so "..", "." and links
 * stay as written.
 */
#include "launcher/text.h"

#include "host/paths.h"

namespace cvn {

std::string stringByAppendingPathComponent(const std::string& base, const std::string& component) {
  std::string joined;
  if (base.empty()) {
    joined = component;
  } else if (component.empty()) {
    joined = base;
  } else {
    // The extra "/" may double one already there; the loop below folds the run, so "/a/" and "/b"
    // give "/a/b".
    joined = base + "/" + component;
  }
  std::string result;
  result.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !result.empty() && result.back() == '/') continue;
    result += c;
  }
  if (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

namespace {
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string lastPathComponent(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  size_t slash = trimmed.rfind('/');
  // "/" is returned whole, since cutting after its slash would leave nothing; "/a/b//" gives "b".
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

std::string stringByDeletingLastPathComponent(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  // For "/a" the cut at 0 would give an empty text, which already means a plain name.
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

std::optional<std::string> asFileName(const std::optional<std::string>& value) {
  if (value && host::paths::isSinglePathComponent(*value)) return value;
  return std::nullopt;
}

}  // namespace cvn
