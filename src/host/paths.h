// Part of host_common, the small library beside the host interfaces that
// every layer uses (files, property lists, paths, bundle layout, text,
// descriptors): plain functions, no state, no system service of their own.
//
// Paths: the one rule for a name that must stay inside its folder.
#pragma once

#include <string_view>

namespace host::paths {

// Exactly one path component: not empty, not "." or "..", no "/" and no NUL
// byte. A name that passes can be appended to a folder without naming the
// folder itself, a folder above it or anything outside it.
bool isSinglePathComponent(std::string_view name);

// Whether a text holds a NUL byte. The system reads a path only up to its
// first NUL, so such a path would name another file ("app\0x" names "app"):
// no service hands one on.
inline bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace host::paths
