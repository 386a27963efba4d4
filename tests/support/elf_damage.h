// Damage put into a built program or library in place, of the kinds the
// dynamic loader crashes on or refuses, for the tests of the one ELF rule
// (host/elf_file.h) wherever it is applied.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ElfDamage {
  const char* name;  // for test traces
  const char* why;   // a part of the reason the ELF rule gives
};

// Every kind of damage, one a row.
const std::vector<ElfDamage>& elfDamages();

// Puts `damage` into the 64-bit ELF file at `path`; false (with `error`
// saying why) when the file lacks the part to damage.
bool damageElf(const std::string& path, const ElfDamage& damage, std::string* error);

}  // namespace testing_support
