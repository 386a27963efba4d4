// Linked into the launcher and the GTK module beside the static C++ runtime.
//
// GCC 12's libstdc++, built against glibc 2.36, refers to arc4random (one
// source of std::random_device) from code that every program using locales
// pulls in. The launcher never asks for that source, but the reference alone
// would make glibc 2.36 the bundle's floor and shut out Ubuntu 22.04 (2.35).
// The link routes it here (-Wl,--wrap=arc4random); getrandom is glibc 2.25.
//
// It also answers the few libm calls of the programs and of the libplist
// the bundle carries, so that no start maps libm: the loader's opening,
// mapping and binding of it (its many ifunc resolvers run at every load)
// cost a third of a trivial program's whole exec.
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

#if defined(__x86_64__)
// The C++ runtime's reading of floating-point numbers asks for the rounding
// mode and sets it around its work. Answered here as glibc does on x86-64
// (the x87 control word and MXCSR hold it; -Wl,--wrap=fegetround,
// --wrap=fesetround).
namespace {
constexpr unsigned kRoundingBits = 0xc00;  // FE_TONEAREST 0 ... FE_TOWARDZERO 0xc00
}

extern "C" int __wrap_fegetround() {  // NOLINT(bugprone-reserved-identifier)
  uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return static_cast<int>(control & kRoundingBits);
}

extern "C" int __wrap_fesetround(int mode) {  // NOLINT(bugprone-reserved-identifier)
  if ((static_cast<unsigned>(mode) & ~kRoundingBits) != 0) return 1;
  uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<uint16_t>((control & ~kRoundingBits) | static_cast<unsigned>(mode));
  __asm__ volatile("fldcw %0" : : "m"(control));
  uint32_t status = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(status));
  status = (status & ~(kRoundingBits << 3)) | (static_cast<unsigned>(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(status));
  return 0;
}
#endif

// libplist's one libm function. The carried copy names libc instead of libm
// (tools/carry_library.cc, run by cmake/bundle.cmake), and the programs that
// load it export this one (-Wl,--export-dynamic-symbol=fmin), which the
// loader binds it to.
// C's fmin: a NaN gives way to the other argument.
extern "C" double fmin(double x, double y) {
  if (__builtin_isnan(x)) return __builtin_isnan(y) ? x + y : y;
  if (__builtin_isnan(y)) return x;
  return x < y ? x : y;
}
