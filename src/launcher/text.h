// Small string helpers shared by the launcher's operations.
#pragma once

#include <optional>
#include <string>

namespace cvn {

// A value as "%@" prints it: the text, or "(null)" when absent.
inline std::string orNull(const std::optional<std::string>& value) {
  return value ? *value : std::string("(null)");
}

// Path-component joining: one "/" between the two parts, none added when the
// first already ends with one, an empty part adds nothing; runs of "/" become
// one and a trailing "/" is dropped (but "/" stays "/").
std::string stringByAppendingPathComponent(const std::string& base, const std::string& component);
// The part after the last "/" (trailing ones left out first), and the part
// before it ("" for a plain name, "/" for a name right below the root).
std::string lastPathComponent(const std::string& path);
std::string stringByDeletingLastPathComponent(const std::string& path);

// A setting that names a file or a bundle must be exactly one path component
// (host::paths::isSinglePathComponent): empty, ".", "..", a value holding "/"
// or a NUL byte counts as missing, so no path built from it can name the home
// folder, the drive's root or a folder that holds other files. The value when
// it is one path component, else nullopt.
std::optional<std::string> asFileName(const std::optional<std::string>& value);

}  // namespace cvn
