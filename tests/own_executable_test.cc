// The running program's own file, found from its mappings; a start through
// the loader is seen end to end in startup_binary_test and drive_autorun_test.
#include "host/linux/own_executable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

// Works on a fixed mappings text instead of the live process, so each address has one known
// answer.
TEST(OwnExecutable, TheFileMappedAtAnAddress) {
  const std::string start = "/media/u/STICK/Start.app/Contents/MacOS/Start";
  // Laid out as in /proc/self/maps. The kernel writes a line end within a file name as \012; the
  // doubled backslash keeps those four characters in the text, so the lookup has to turn them
  // back.
  const std::string maps =
      "55d0c0a00000-55d0c0a20000 r--p 00000000 fe:01 1234                       " + start +
      "\n"
      "55d0c0a20000-55d0c0a90000 r-xp 00020000 fe:01 1234                       " +
      start +
      "\n"
      "55d0c1a00000-55d0c1a21000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
      "7f1000000000-7f1000010000 r-xp 00000000 fe:01 99                         /tmp/a b\\012c "
      "(deleted)\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]";
  struct Case {
    const char* what;
    uintptr_t address;
    // Empty when no file backs the address: unmapped, anonymous, or a bracketed name such as
    // [heap].
    std::optional<std::string> file;
  };
  // Ranges include their start but not their end: 0x55d0c0a20000 belongs to the second mapping,
  // while 0x55d0c0a90000, where that one ends, belongs to none.
  const Case cases[] = {
      {"inside the code", 0x55d0c0a30000, start},
      {"at a mapping's first byte", 0x55d0c0a20000, start},
      {"at a mapping's end, before the next", 0x55d0c0a90000, std::nullopt},
      {"the heap", 0x55d0c1a00010, std::nullopt},
      {"an anonymous mapping", 0x7f0000000000, std::nullopt},
      {"a file with a line end in its name, since deleted", 0x7f1000000005,
       std::string("/tmp/a b\nc (deleted)")},
      {"the last line, without a line end", 0xffffffffff600000, std::nullopt},
      {"nothing mapped", 0x1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing optionals keeps "no file" distinct from an empty path.
    EXPECT_EQ(host::mappedFileAt(maps, c.address), c.file);
  }
}

// Started directly, the mapped file is the one /proc/self/exe names.
TEST(OwnExecutable, IsTheFileTheKernelStarted) {
  EXPECT_EQ(host::ownExecutablePath(), std::filesystem::read_symlink("/proc/self/exe").string());
}

}  // namespace
