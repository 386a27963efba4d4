// Part of host_common (see paths.h): the kernel's own resolution of a path
// below a folder descriptor, with no link followed and no way out, where the
// platform has one. Each platform gives it in its own folder (on Linux
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, src/host/linux/); a
// platform without one answers nullopt, and beneath.cc walks the path one
// component at a time instead.
#pragma once

#include <optional>
#include <string>

namespace host::beneath {

// The descriptor (or -1 with errno set) of `rel` below `dirFd`, opened with
// `flags`; nullopt when the kernel cannot resolve it this way: it has no
// such call, or a filter forbids it. Once nullopt, always nullopt.
std::optional<int> openByKernel(int dirFd, const std::string& rel, int flags);

}  // namespace host::beneath
