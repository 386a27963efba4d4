// carry_library IN OUT [SYMBOL...]: copies the shared library IN to OUT, the
// copy the bundle carries. When IN names libm.so.6 only for functions among
// SYMBOL (which the programs loading it define and export themselves), the
// copy names libc.so.6 in its place, so the loader does not open, map and
// bind libm at every start for them: the name is rewritten in the dynamic
// string table, where both the needed entry and its version requirement
// read it (libc.so.6 is named already, and glibc has the version the
// requirement asks for). Any other libm function, or an undefined symbol
// without a version (which no one can tell the provider of), leaves the copy
// as it is. 64-bit little-endian ELF files only; others are copied as they are.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr char kLibm[] = "libm.so.6";
constexpr char kLibc[] = "libc.so.6";

struct Image {
  std::vector<char> bytes;

  template <typename T>
  std::optional<T> read(uint64_t offset) const {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  // The NUL-terminated string at `offset` of the section [start, start + size).
  std::optional<std::string> string(uint64_t start, uint64_t size, uint64_t offset) const {
    if (start > bytes.size() || size > bytes.size() - start || offset >= size) {
      return std::nullopt;
    }
    const char* begin = bytes.data() + start + offset;
    const void* end = std::memchr(begin, '\0', size - offset);
    if (!end) return std::nullopt;
    return std::string(begin, static_cast<const char*>(end));
  }
};

// Why the copy keeps naming libm, or nullopt when the rename is safe; on
// success `nameOffset` is the file offset of the "libm.so.6" string.
std::optional<std::string> whyKept(const Image& image, const std::set<std::string>& provided,
                                   uint64_t* nameOffset) {
  auto header = image.read<Elf64_Ehdr>(0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
      header->e_shentsize != sizeof(Elf64_Shdr)) {
    return "not a 64-bit little-endian ELF file";
  }
  std::vector<Elf64_Shdr> sections;
  for (uint16_t i = 0; i < header->e_shnum; ++i) {
    auto section = image.read<Elf64_Shdr>(header->e_shoff + uint64_t{i} * sizeof(Elf64_Shdr));
    if (!section) return "section headers cut short";
    sections.push_back(*section);
  }
  const Elf64_Shdr *dynsym = nullptr, *versym = nullptr, *verneed = nullptr, *dynamic = nullptr;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == SHT_DYNSYM) dynsym = &section;
    if (section.sh_type == SHT_GNU_versym) versym = &section;
    if (section.sh_type == SHT_GNU_verneed) verneed = &section;
    if (section.sh_type == SHT_DYNAMIC) dynamic = &section;
  }
  if (!dynsym || !versym || !verneed || !dynamic || dynsym->sh_link >= sections.size() ||
      verneed->sh_link != dynsym->sh_link || dynamic->sh_link != dynsym->sh_link) {
    return "no versioned dynamic symbols";
  }
  const Elf64_Shdr& strings = sections[dynsym->sh_link];
  auto name = [&](uint64_t offset) {
    return image.string(strings.sh_offset, strings.sh_size, offset);
  };

  // The needed entries: libm by its offset, and libc among them.
  std::optional<uint64_t> libm;
  bool libc = false;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
    auto entry = image.read<Elf64_Dyn>(dynamic->sh_offset + at);
    if (!entry || entry->d_tag == DT_NULL) break;
    if (entry->d_tag != DT_NEEDED) continue;
    std::optional<std::string> needed = name(entry->d_un.d_val);
    if (needed == kLibm) libm = entry->d_un.d_val;
    if (needed == kLibc) libc = true;
  }
  if (!libm) return std::string("it does not name ") + kLibm;
  if (!libc) return std::string("it does not name ") + kLibc;

  // The version indexes that the requirement on libm defines.
  std::set<uint16_t> libmVersions;
  uint64_t need = verneed->sh_offset;
  for (uint64_t n = 0; n < verneed->sh_info; ++n) {
    auto entry = image.read<Elf64_Verneed>(need);
    if (!entry) return "version requirements cut short";
    uint64_t aux = need + entry->vn_aux;
    for (uint16_t k = 0; k < entry->vn_cnt; ++k) {
      auto version = image.read<Elf64_Vernaux>(aux);
      if (!version) return "version requirements cut short";
      if (entry->vn_file == *libm) libmVersions.insert(version->vna_other);
      aux += version->vna_next;
    }
    if (entry->vn_next == 0) break;
    need += entry->vn_next;
  }

  // Every undefined symbol: one of libm's must be provided, and one without
  // a version must be weak (needing no provider at all).
  for (uint64_t i = 1; i < dynsym->sh_size / sizeof(Elf64_Sym); ++i) {
    auto symbol = image.read<Elf64_Sym>(dynsym->sh_offset + i * sizeof(Elf64_Sym));
    auto version = image.read<uint16_t>(versym->sh_offset + i * sizeof(uint16_t));
    if (!symbol || !version) return "symbols cut short";
    if (symbol->st_shndx != SHN_UNDEF) continue;
    std::string symbolName = name(symbol->st_name).value_or("");
    uint16_t index = *version & 0x7fff;
    if (libmVersions.count(index) && !provided.count(symbolName)) {
      return "it needs " + symbolName + " from " + kLibm;
    }
    if (index <= VER_NDX_GLOBAL && ELF64_ST_BIND(symbol->st_info) != STB_WEAK) {
      return "it needs " + symbolName + " without a version";
    }
  }
  *nameOffset = strings.sh_offset + *libm;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: carry_library IN OUT [SYMBOL...]\n";
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  std::ifstream input(in, std::ios::binary);
  Image image{std::vector<char>(std::istreambuf_iterator<char>(input), {})};
  if (!input.good() && !input.eof()) {
    std::cerr << "carry_library: cannot read " << in << "\n";
    return 1;
  }
  const std::set<std::string> provided(argv + 3, argv + argc);
  uint64_t nameOffset = 0;
  if (std::optional<std::string> why = whyKept(image, provided, &nameOffset)) {
    std::cout << "carry_library: " << out << " names the libraries " << in << " names (" << *why
              << ")\n";
  } else {
    std::memcpy(image.bytes.data() + nameOffset, kLibc, sizeof kLibc);
    std::cout << "carry_library: " << out << " names " << kLibc << " for " << kLibm << "\n";
  }
  const std::string partial = out + ".partial";
  {
    std::ofstream output(partial, std::ios::binary | std::ios::trunc);
    output.write(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));
    if (!output.flush()) {
      std::cerr << "carry_library: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), out.c_str()) != 0) {
    std::cerr << "carry_library: cannot rename " << partial << " to " << out << "\n";
    return 1;
  }
  return 0;
}
