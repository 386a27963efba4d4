/*
 * Turns the headers of a 64-bit ELF file into an ElfFile and then judges that record without
 * touching the file again. Both ways in, a path and bytes in memory, wrap their source in a ReadAt
 * and meet in one parseElf, which checks the header, collects the segments and then calls
 * readDynamic. The order matters, because readDynamic turns a virtual address into a file offset
 * through the segments already collected. Damage in the dynamic section does not fail the parse:
 * it is kept as text in the record, and isSound reports it later. The checks pass their reason out
 * through an optional string.
 */
#include "host/elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/scoped_fd.h"

namespace host::elf {
namespace {

// A null `error` means the caller wants no reason, so the functions below can pass theirs on
// without testing it.
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// [offset, offset + size) lies inside a file of `fileSize` bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // Written with a subtraction because offset + size could wrap around for values taken from a
  // file. With fileSize 100, offset 90 and size 20, 20 > 10 gives false; offset 100 with size 0 is
  // still inside.
  return offset <= fileSize && size <= fileSize - offset;
}

// The file offset of virtual address `address` with `size` bytes after it,
// through the PT_LOAD segment that holds them.
std::optional<uint64_t> fileOffsetOf(const std::vector<LoadSegment>& loads, uint64_t address,
                                     uint64_t size) {
  for (const LoadSegment& load : loads) {
    // Skipping lower addresses first keeps the subtraction below from wrapping.
    if (address < load.virtualAddress) continue;
    uint64_t into = address - load.virtualAddress;
    // Measured against the size in the file, not in memory: the zero-filled tail of a segment has
    // no file offset. For a segment at address 0x401000 with offset 0x1000 and 0x500 file bytes,
    // address 0x401200 with size 0x100 gives `into` 0x200, fits in the remaining 0x300, and
    // returns 0x1200.
    if (into > load.fileSize || size > load.fileSize - into) continue;
    if (load.offset > UINT64_MAX - into) continue;
    return load.offset + into;
  }
  return std::nullopt;
}

// Reads the dynamic section and the names it gives; on failure
// elf.dynamicDamage says what is wrong with it.
void readDynamic(const ReadAt& readAt, ElfFile& elf) {
  auto damaged = [&](std::string why) { elf.dynamicDamage = std::move(why); };
  // A file without a dynamic section is not damaged: dynamicRead stays false and dynamicDamage
  // stays empty, which isSound accepts.
  if (elf.dynamicSize == 0) return;
  if (elf.dynamicSize > kMaxDynamicBytes) {
    return damaged("the dynamic section is " + std::to_string(elf.dynamicSize) +
                   " bytes (at most " + std::to_string(kMaxDynamicBytes) + " are read)");
  }
  if (!inside(elf.dynamicOffset, elf.dynamicSize, elf.fileSize)) {
    return damaged("the dynamic section lies past the end of the file");
  }
  // The division drops a partial entry at the end: 40 bytes make two entries of 16. A section of 1
  // to 15 bytes makes none and is refused on the next line, before any read.
  std::vector<Elf64_Dyn> entries(elf.dynamicSize / sizeof(Elf64_Dyn));
  if (entries.empty()) return damaged("the dynamic section holds no entry");
  if (!readAt(elf.dynamicOffset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
    return damaged("the dynamic section cannot be read");
  }
  uint64_t stringsAddress = 0;
  uint64_t stringsSize = 0;
  bool haveStrings = false;
  // Name offsets are only gathered in this pass. The string table's entry may come after the names
  // that use it, so they are looked up once the loop has ended.
  std::vector<uint64_t> needed;
  std::optional<uint64_t> runpath, rpath, soname;
  for (const Elf64_Dyn& entry : entries) {
    // DT_NULL ends the array; whatever follows it in the section is not part of the table.
    if (entry.d_tag == DT_NULL) break;
    switch (entry.d_tag) {
      case DT_STRTAB:
        stringsAddress = entry.d_un.d_ptr;
        haveStrings = true;
        break;
      case DT_STRSZ:
        stringsSize = entry.d_un.d_val;
        break;
      case DT_NEEDED:
        needed.push_back(entry.d_un.d_val);
        break;
      case DT_RUNPATH:
        runpath = entry.d_un.d_val;
        break;
      case DT_RPATH:
        rpath = entry.d_un.d_val;
        break;
      case DT_SONAME:
        soname = entry.d_un.d_val;
        break;
      default:
        break;
    }
  }
  // A section with neither names nor a string table has nothing left to check and counts as read
  // whole. One that gives a string table but no names still goes through the table checks below.
  bool wantsStrings = !needed.empty() || runpath || rpath || soname;
  if (!wantsStrings && !haveStrings) {
    elf.dynamicRead = true;
    return;
  }
  // The loader reads names and symbols from the string table wherever
  // DT_STRTAB points, without checking: it must lie in what is mapped.
  if (!haveStrings) return damaged("names without a string table (DT_STRTAB)");
  // The cap is tested before the table is allocated, so a size taken from the file cannot ask for
  // more than kMaxStringTableBytes.
  if (stringsSize == 0 || stringsSize > kMaxStringTableBytes) {
    return damaged("a string table of " + std::to_string(stringsSize) + " bytes (DT_STRSZ)");
  }
  // DT_STRTAB holds a virtual address, not a file offset, so it has to be mapped back through the
  // PT_LOAD segments.
  std::optional<uint64_t> stringsOffset = fileOffsetOf(elf.loads, stringsAddress, stringsSize);
  if (!stringsOffset) {
    return damaged("the string table (DT_STRTAB " + std::to_string(stringsAddress) + ", " +
                   std::to_string(stringsSize) + " bytes) lies outside every loaded segment");
  }
  // Lying inside a segment is not enough: the segment's own file range is whatever the program
  // header claims and may itself run past the end.
  if (!inside(*stringsOffset, stringsSize, elf.fileSize)) {
    return damaged("the string table lies past the end of the file");
  }
  std::string table(stringsSize, '\0');
  if (!readAt(*stringsOffset, table.data(), table.size())) {
    return damaged("the string table cannot be read");
  }
  // A string runs to its NUL; one that runs off the table's end is not one.
  auto string = [&](uint64_t index) -> std::optional<std::string> {
    // In the 7-byte table "\0a.so\0b", index 1 gives "a.so" and index 5 an empty string; index 6
    // has no NUL after it and index 7 is outside, so both give nullopt.
    if (index >= table.size()) return std::nullopt;
    size_t end = table.find('\0', index);
    if (end == std::string::npos) return std::nullopt;
    return table.substr(index, end - index);
  };
  auto outside = [&](const char* tag, uint64_t index) {
    damaged(std::string("a name offset (") + tag + " " + std::to_string(index) +
            ") outside the string table (" + std::to_string(table.size()) + " bytes)");
  };
  // All or nothing: no name is kept from a section with a bad one.
  std::vector<std::string> names;
  for (uint64_t index : needed) {
    std::optional<std::string> name = string(index);
    if (!name) return outside("DT_NEEDED", index);
    names.push_back(std::move(*name));
  }
  std::optional<std::string> runpathText, rpathText, sonameText;
  // The assignment runs only when the tag was present, so an absent tag leaves its text at nullopt
  // without being taken for a bad offset. The same holds for the two lines below.
  if (runpath && !(runpathText = string(*runpath))) return outside("DT_RUNPATH", *runpath);
  if (rpath && !(rpathText = string(*rpath))) return outside("DT_RPATH", *rpath);
  if (soname && !(sonameText = string(*soname))) return outside("DT_SONAME", *soname);
  // From here nothing can fail. The record is filled only after every name was found, and
  // dynamicRead is set last.
  elf.needed = std::move(names);
  elf.runpath = std::move(runpathText);
  elf.rpath = std::move(rpathText);
  elf.soname = std::move(sonameText);
  elf.dynamicRead = true;
}

}  // namespace

std::optional<ElfFile> parseElf(const ReadAt& readAt, uint64_t fileSize, std::string* error) {
  Elf64_Ehdr header;
  // The size is compared first, so a file shorter than the header is refused without a read.
  if (fileSize < sizeof(header) || !readAt(0, &header, sizeof(header))) {
    setError(error, "too short for an ELF header");
    return std::nullopt;
  }
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    setError(error, "not an ELF file");
    return std::nullopt;
  }
  // Class and byte order are single bytes in e_ident, so they can be tested before any wider
  // header field is used.
  if (header.e_ident[EI_CLASS] != ELFCLASS64) {
    setError(error, "not a 64-bit ELF file");
    return std::nullopt;
  }
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) {
    setError(error, "not a little-endian ELF file");
    return std::nullopt;
  }
  ElfFile elf;
  elf.fileSize = fileSize;
  elf.type = header.e_type;
  elf.machine = header.e_machine;
  // A file without program headers, such as a relocatable object, still parses. Its segment list
  // stays empty, so isComplete has nothing to object to and isSound refuses it for having no
  // PT_LOAD.
  if (header.e_phnum == 0) return elf;
  // The table is read straight into an array of Elf64_Phdr, so another entry size would put every
  // entry after the first at the wrong place.
  if (header.e_phentsize != sizeof(Elf64_Phdr)) {
    setError(error, "program header size " + std::to_string(header.e_phentsize) + ", not " +
                        std::to_string(sizeof(Elf64_Phdr)));
    return std::nullopt;
  }
  if (header.e_phnum > kMaxProgramHeaders) {
    setError(error, std::to_string(header.e_phnum) + " program headers (at most " +
                        std::to_string(kMaxProgramHeaders) + " are read)");
    return std::nullopt;
  }
  elf.programHeadersOffset = header.e_phoff;
  // The cap above bounds this product: 4096 headers of 56 bytes are 229376 bytes.
  elf.programHeadersSize = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (!inside(elf.programHeadersOffset, elf.programHeadersSize, fileSize)) {
    // The file is cut inside its own headers: nothing more can be known.
    setError(error, "program headers end past the end of the file");
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> programs(header.e_phnum);
  if (!readAt(elf.programHeadersOffset, programs.data(), elf.programHeadersSize)) {
    setError(error, "cannot read the program headers");
    return std::nullopt;
  }
  // Segment and dynamic ranges are stored as the headers give them, even when they run past the
  // end; isComplete is what tests them. With several PT_DYNAMIC headers the last one counts, while
  // for PT_INTERP it is the first that yields a name.
  for (const Elf64_Phdr& program : programs) {
    if (program.p_type == PT_LOAD) {
      // Kept in table order, not sorted: isSound relies on this order to find segments that are
      // out of place.
      elf.loads.push_back({program.p_offset, program.p_filesz, program.p_vaddr, program.p_memsz});
    } else if (program.p_type == PT_DYNAMIC) {
      elf.dynamicOffset = program.p_offset;
      elf.dynamicSize = program.p_filesz;
    } else if (program.p_type == PT_INTERP && !elf.interpreter &&
               program.p_filesz <= kMaxInterpreterBytes &&
               inside(program.p_offset, program.p_filesz, fileSize)) {
      std::string name(program.p_filesz, '\0');
      if (readAt(program.p_offset, name.data(), name.size())) {
        // Without a NUL, find gives npos and min picks the full size. The 28 bytes of
        // "/lib64/ld-linux-x86-64.so.2" with its NUL become a name of 27 characters.
        name.resize(std::min(name.find('\0'), name.size()));
        if (!name.empty()) elf.interpreter = std::move(name);
      }
    }
  }
  // Runs after the loop because a PT_LOAD header may follow PT_DYNAMIC, and the string table
  // lookup needs all the segments.
  readDynamic(readAt, elf);
  return elf;
}

std::optional<ElfFile> parseElf(const std::string& bytes, std::string* error) {
  // The reader refers to `bytes` without copying it, which holds because it is used only until
  // parseElf returns.
  ReadAt readAt = [&bytes](uint64_t offset, void* out, size_t size) {
    if (!inside(offset, size, bytes.size())) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  };
  return parseElf(readAt, bytes.size(), error);
}

std::optional<ElfFile> readElfFile(const std::string& path, std::string* error, bool followLinks) {
  // O_NOFOLLOW concerns the last component of the path; links in the folders above it are still
  // followed.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  ScopedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    setError(error, std::strerror(errno));
    return std::nullopt;
  }
  struct stat status;
  // Asked of the open descriptor, not the path, so the type and size belong to the very file that
  // is read below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0) {
    setError(error, std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    setError(error, "not a regular file");
    return std::nullopt;
  }
  int raw = fd.get();
  // The lambda borrows the descriptor number; `fd` owns it and outlives the parse. pread may
  // return fewer bytes than asked, so the loop goes on until `size` reaches zero.
  ReadAt readAt = [raw](uint64_t offset, void* out, size_t size) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
      ssize_t got = ::pread(raw, bytes, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the end of the file came early, for example because it was cut short after
      // fstat. That is a failed read, not a short success.
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  };
  return parseElf(readAt, static_cast<uint64_t>(status.st_size), error);
}

// Works from the recorded ranges alone, without reading. A segment at offset 4096 with 8192 file
// bytes needs a file of at least 12288 bytes.
bool isComplete(const ElfFile& elf, std::string* why) {
  auto past = [&](const std::string& what, uint64_t offset, uint64_t size) {
    setError(why, what + " (bytes " + std::to_string(offset) + " to " +
                      std::to_string(offset + size) + ") lies past the end of the file (" +
                      std::to_string(elf.fileSize) + " bytes)");
    return false;
  };
  if (!inside(elf.programHeadersOffset, elf.programHeadersSize, elf.fileSize)) {
    return past("the program header table", elf.programHeadersOffset, elf.programHeadersSize);
  }
  // Messages count from 1 and count PT_LOAD segments only, so the number is not an index into the
  // program header table.
  for (size_t i = 0; i < elf.loads.size(); ++i) {
    const LoadSegment& load = elf.loads[i];
    if (!inside(load.offset, load.fileSize, elf.fileSize)) {
      return past("loaded segment " + std::to_string(i + 1), load.offset, load.fileSize);
    }
  }
  if (elf.dynamicSize > 0 && !inside(elf.dynamicOffset, elf.dynamicSize, elf.fileSize)) {
    return past("the dynamic section", elf.dynamicOffset, elf.dynamicSize);
  }
  return true;
}

// Chosen when the code is compiled. An architecture without a branch here stops the build instead
// of giving a value that matches no file.
uint16_t ourMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
  return EM_RISCV;
#elif defined(__powerpc64__)
  return EM_PPC64;
#elif defined(__s390x__)
  return EM_S390;
#elif defined(__loongarch64)
  return 258;  // EM_LOONGARCH
#else
#error "no ELF machine number known for this architecture"
#endif
}

std::string machineName(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "i386";
    case EM_AARCH64:
      return "AArch64";
    case EM_ARM:
      return "ARM";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC64";
    case EM_S390:
      return "S/390";
    // The same number that ourMachine returns on LoongArch; the two must stay equal for messages
    // to name that machine.
    case 258:
      return "LoongArch";
    default:
      return "machine " + std::to_string(machine);
  }
}

bool isOurArchitecture(const ElfFile& elf, std::string* why) {
  if (elf.machine == ourMachine()) return true;
  // Both sides go through machineName, giving for example "built for AArch64, not x86-64".
  setError(why, "built for " + machineName(elf.machine) + ", not " + machineName(ourMachine()));
  return false;
}

// Compares the recorded numbers with each other, not with the file's size, which is isComplete's
// part. Segments come first, then whatever readDynamic noted.
bool isSound(const ElfFile& elf, std::string* why) {
  auto damaged = [&](std::string text) {
    setError(why, std::move(text));
    return false;
  };
  if (elf.loads.empty()) return damaged("no loaded segment (PT_LOAD)");
  uint64_t first = elf.loads.front().virtualAddress;
  for (size_t i = 0; i < elf.loads.size(); ++i) {
    const LoadSegment& load = elf.loads[i];
    const std::string name = "loaded segment " + std::to_string(i + 1);
    // More memory than file is normal, since the rest is filled with zeros; less would leave file
    // bytes with no place to go.
    if (load.memorySize < load.fileSize) {
      return damaged(name + " is smaller in memory (" + std::to_string(load.memorySize) +
                     " bytes) than in the file (" + std::to_string(load.fileSize) + ")");
    }
    if (i > 0) {
      const LoadSegment& before = elf.loads[i - 1];
      // The sum cannot wrap, because the pass for the segment before already refused one that
      // would. Segments may touch: after one that ends at 0x3000 the next may start at 0x3000, but
      // not at 0x2fff.
      if (load.virtualAddress < before.virtualAddress + before.memorySize) {
        return damaged(name + " overlaps or comes before loaded segment " + std::to_string(i));
      }
    }
    // In address order from here: the span from the first segment cannot
    // wrap below it.
    if (load.virtualAddress > UINT64_MAX - load.memorySize ||
        load.virtualAddress + load.memorySize - first > kMaxMappedBytes) {
      // The limit is on the span from the first segment, gaps included. With the first at
      // 0x400000, a one-byte segment at 0x40400000 gives a span of 0x40000001, one more than the
      // limit of 0x40000000.
      return damaged(name + " maps " + std::to_string(load.memorySize) + " bytes: more than the " +
                     std::to_string(kMaxMappedBytes) +
                     " bytes any program or library of ours maps");
    }
  }
  if (!elf.dynamicDamage.empty()) return damaged(elf.dynamicDamage);
  return true;
}

bool isLoadable(const ElfFile& elf, std::string* why) {
  // The first check that fails supplies the reason. Completeness comes before soundness so that a
  // file cut short is reported as such, not as the dynamic damage that the cut also causes.
  return isOurArchitecture(elf, why) && isComplete(elf, why) && isSound(elf, why);
}

}  // namespace host::elf
