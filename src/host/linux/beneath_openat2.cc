// openat2 for beneath.cc (see host/beneath_kernel.h).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/beneath_kernel.h"

namespace host::beneath {
namespace {

// Cleared for good once the kernel says it has no openat2 (ENOSYS), or a
// seccomp filter forbids it (EPERM, what container profiles answer for a
// call they do not know).
std::atomic<bool> haveOpenat2{true};

}  // namespace

std::optional<int> openByKernel(int dirFd, const std::string& rel, int flags) {
  if (!haveOpenat2.load()) return std::nullopt;
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(
      ::syscall(SYS_openat2, dirFd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  haveOpenat2.store(false);
  return std::nullopt;
}

}  // namespace host::beneath
