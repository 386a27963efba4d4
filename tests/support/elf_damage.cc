/*
 * Makes a 64-bit ELF file malformed in one known way by rewriting a field in its headers or
 * dynamic section. A static table pairs each row with a function that edits the file's bytes in
 * memory. damageElf looks the row up by name, runs its function and writes the bytes back only
 * when that succeeded, so a file lacking the part stays as it was. elfDamages hands out the rows
 * alone, ready to be passed back to damageElf.
 */
#include "support/elf_damage.h"

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "support/test_support.h"

namespace testing_support {
namespace {

// One kind of damage: what it changes in the file's bytes.
struct Damage {
  ElfDamage row;
  std::function<bool(std::string& bytes, std::string* error)> apply;
};

// The pointer goes into the string's own buffer: writing through it edits the file's bytes, and it
// holds only until the string is resized.
template <typename T>
T* at(std::string& bytes, uint64_t offset) {
  return reinterpret_cast<T*>(bytes.data() + offset);
}

Elf64_Ehdr* header(std::string& bytes) { return at<Elf64_Ehdr>(bytes, 0); }

// Entries are read sizeof(Elf64_Phdr), 56 bytes, apart, so entry 2 lies at e_phoff + 112. They
// come back in table order, which callers rely on when they take the first or last.
std::vector<Elf64_Phdr*> programHeaders(std::string& bytes, uint32_t type) {
  std::vector<Elf64_Phdr*> found;
  Elf64_Ehdr* h = header(bytes);
  for (uint16_t i = 0; i < h->e_phnum; ++i) {
    auto* program = at<Elf64_Phdr>(bytes, h->e_phoff + uint64_t{i} * sizeof(Elf64_Phdr));
    if (program->p_type == type) found.push_back(program);
  }
  return found;
}

// The first dynamic entry with `tag`, or nullptr.
Elf64_Dyn* dynamicEntry(std::string& bytes, int64_t tag) {
  std::vector<Elf64_Phdr*> dynamic = programHeaders(bytes, PT_DYNAMIC);
  if (dynamic.empty()) return nullptr;
  // Only whole 16-byte entries count: with p_filesz 40, those at 0 and 16 are read and the last 8
  // bytes are not.
  for (uint64_t offset = dynamic[0]->p_offset;
       offset + sizeof(Elf64_Dyn) <= dynamic[0]->p_offset + dynamic[0]->p_filesz;
       offset += sizeof(Elf64_Dyn)) {
    auto* entry = at<Elf64_Dyn>(bytes, offset);
    if (entry->d_tag == DT_NULL) break;
    if (entry->d_tag == tag) return entry;
  }
  return nullptr;
}

// Returns false so that a damage function can set the error and give up in one statement; `error`
// must not be null.
bool lacks(std::string* error, const char* what) {
  *error = std::string("the file has no ") + what;
  return false;
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> kDamages = {
      {{"no program headers", "no loaded segment"},
       [](std::string& bytes, std::string*) {
         header(bytes)->e_phnum = 0;
         return true;
       }},
      {{"program header entry size wrong", "program header size"},
       [](std::string& bytes, std::string*) {
         header(bytes)->e_phentsize = sizeof(Elf64_Phdr) + 8;
         return true;
       }},
      {{"loaded segments overlap", "overlaps"},
       [](std::string& bytes, std::string* error) {
         auto loads = programHeaders(bytes, PT_LOAD);
         if (loads.size() < 2) return lacks(error, "second PT_LOAD");
         loads[1]->p_vaddr = loads[0]->p_vaddr;
         loads[1]->p_paddr = loads[0]->p_paddr;
         return true;
       }},
      {{"segment smaller in memory than in the file", "smaller in memory"},
       [](std::string& bytes, std::string* error) {
         for (Elf64_Phdr* load : programHeaders(bytes, PT_LOAD)) {
           // With p_filesz 0 the subtraction below would wrap to the largest 64-bit number, which
           // is not smaller.
           if (load->p_filesz == 0) continue;
           load->p_memsz = load->p_filesz - 1;
           return true;
         }
         return lacks(error, "PT_LOAD with bytes in the file");
       }},
      {{"1 TiB in memory", "bytes any program or library"},
       [](std::string& bytes, std::string* error) {
         auto loads = programHeaders(bytes, PT_LOAD);
         if (loads.empty()) return lacks(error, "PT_LOAD");
         // ELF lists PT_LOAD entries by ascending address, so growing the last one runs into no
         // later segment.
         loads.back()->p_memsz = uint64_t{1} << 40;
         return true;
       }},
      {{"library name outside the string table", "DT_NEEDED"},
       [](std::string& bytes, std::string* error) {
         Elf64_Dyn* needed = dynamicEntry(bytes, DT_NEEDED);
         if (!needed) return lacks(error, "DT_NEEDED");
         needed->d_un.d_val = uint64_t{1} << 30;
         return true;
       }},
      {{"string table outside every loaded segment", "outside every loaded segment"},
       [](std::string& bytes, std::string* error) {
         Elf64_Dyn* strings = dynamicEntry(bytes, DT_STRTAB);
         if (!strings) return lacks(error, "DT_STRTAB");
         // DT_STRTAB holds an address, not a file offset; this one is 0x7f0000000000.
         strings->d_un.d_ptr = uint64_t{0x7f} << 40;
         return true;
       }},
  };
  return kDamages;
}

}  // namespace

const std::vector<ElfDamage>& elfDamages() {
  static const std::vector<ElfDamage> kRows = [] {
    std::vector<ElfDamage> rows;
    for (const Damage& damage : damages()) rows.push_back(damage.row);
    return rows;
  }();
  return kRows;
}

bool damageElf(const std::string& path, const ElfDamage& damage, std::string* error) {
  // Only a copy of our own is damaged, never what a link points at.
  std::error_code ec;
  // symlink_status does not follow a link, and with `ec` given a missing path ends here too
  // instead of throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    *error = path + " is no plain file";
    return false;
  }
  std::string bytes = readFile(path);
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    *error = path + " is no ELF file";
    return false;
  }
  for (const Damage& kind : damages()) {
    // Compared by text, so a copied row works as well; names in the table must differ, as the
    // first match wins.
    if (std::strcmp(kind.row.name, damage.name) != 0) continue;
    if (!kind.apply(bytes, error)) return false;
    writeFile(path, bytes);
    return true;
  }
  *error = std::string("no damage named ") + damage.name;
  return false;
}

}  // namespace testing_support
