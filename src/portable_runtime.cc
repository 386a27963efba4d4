// Linked into the launcher and the GTK module beside the static C++ runtime.
//
// GCC 12's libstdc++, built against glibc 2.36, refers to arc4random (one
// source of std::random_device) from code that every program using locales
// pulls in. The launcher never asks for that source, but the reference alone
// would make glibc 2.36 the bundle's floor and shut out Ubuntu 22.04 (2.35).
// The link routes it here (-Wl,--wrap=arc4random); getrandom is glibc 2.25.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// The name is the one -Wl,--wrap=arc4random makes the linker look for.
extern "C" uint32_t __wrap_arc4random() {  // NOLINT(bugprone-reserved-identifier)
  uint32_t value = 0;
  for (;;) {
    ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    // A kernel without getrandom (before 3.17) has no other safe source.
    if (n < 0 && errno != EINTR) std::abort();
  }
}
