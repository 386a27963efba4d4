// Part of host_common (see paths.h): what the dynamic loader would see of a
// 64-bit ELF file, read without loading it: the header, the program headers
// and the dynamic section (needed libraries, run path). Used to make sure a
// module is whole and built for this machine before dlopen maps it (a file
// cut short by a full drive ends the process with SIGBUS inside dlopen), and
// by cvn-drive to check the bundle's files.
//
// Every read is bounded: only the headers and the tables they point at are
// read, each with a size cap, so a huge, endless or hostile file costs at most
// a few hundred KiB of reads. Nothing throws; a file that cannot be read as
// ELF64 gives nullopt and a reason.
//
//   std::string why;
//   std::optional<host::elf::ElfFile> elf = host::elf::readElfFile(path, &why);
//   if (!elf || !host::elf::isLoadable(*elf, &why)) { ... why ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host::elf {

// One PT_LOAD program header: the part of the file mapped into memory.
struct LoadSegment {
  uint64_t offset = 0;          // p_offset
  uint64_t fileSize = 0;        // p_filesz
  uint64_t virtualAddress = 0;  // p_vaddr
  uint64_t memorySize = 0;      // p_memsz
};

struct ElfFile {
  uint64_t fileSize = 0;  // the size of the file read (st_size)
  uint16_t type = 0;      // e_type: ET_EXEC, ET_DYN, ...
  uint16_t machine = 0;   // e_machine: EM_X86_64, EM_AARCH64, ...
  // The program header table's place in the file.
  uint64_t programHeadersOffset = 0;
  uint64_t programHeadersSize = 0;
  std::vector<LoadSegment> loads;
  // PT_DYNAMIC's place in the file (dynamicSize 0: none).
  uint64_t dynamicOffset = 0;
  uint64_t dynamicSize = 0;
  // True when the dynamic section and its string table were read whole
  // (false for a file without one, or when they lie outside the file).
  bool dynamicRead = false;
  // What is wrong with the dynamic section when it has one that was not
  // read whole ("" otherwise): past the end, a string table outside every
  // loaded segment, a name offset outside the string table, ...
  std::string dynamicDamage;
  std::vector<std::string> needed;     // DT_NEEDED, in order
  std::optional<std::string> runpath;  // DT_RUNPATH, as written (':' separated)
  std::optional<std::string> rpath;    // DT_RPATH, as written
  std::optional<std::string> soname;   // DT_SONAME
  // PT_INTERP: the program that loads this one (the dynamic loader), up to
  // its NUL; nullopt for a file without one, or when it lies outside the
  // file or is longer than kMaxInterpreterBytes.
  std::optional<std::string> interpreter;
};

// Reads `size` bytes at `offset` into `out`; false when they cannot all be
// read. The parser calls it only with sizes it has bounded.
using ReadAt = std::function<bool(uint64_t offset, void* out, size_t size)>;

// Bounds on what the parser reads.
inline constexpr size_t kMaxProgramHeaders = 4096;
inline constexpr uint64_t kMaxDynamicBytes = 1 << 20;
inline constexpr uint64_t kMaxStringTableBytes = 4 << 20;
// The most a program or library of ours may map, first segment to last: a
// larger size is damage, not a program.
inline constexpr uint64_t kMaxMappedBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxInterpreterBytes = 4096;

// Parses a file of `fileSize` bytes reached through `readAt`. nullopt (with
// `error` set when given) when the header is not that of a little-endian
// ELF64 file or the program header table cannot be read. A dynamic section
// or string table that lies past the end leaves dynamicRead false; the file
// still parses, so isComplete can say what is missing.
std::optional<ElfFile> parseElf(const ReadAt& readAt, uint64_t fileSize, std::string* error);

// The same over bytes in memory (tests, fuzzing).
std::optional<ElfFile> parseElf(const std::string& bytes, std::string* error);

// Opens `path` (O_NONBLOCK, so a FIFO cannot block; O_NOFOLLOW unless
// `followLinks`), requires a regular file and parses it with pread.
std::optional<ElfFile> readElfFile(const std::string& path, std::string* error,
                                   bool followLinks = false);

// Whether every part the loader maps lies inside the file: the program
// header table, each PT_LOAD segment's file range and the dynamic section.
// `why` names the first part that does not.
bool isComplete(const ElfFile& elf, std::string* why);

// The e_machine value of the machine this program was built for.
uint16_t ourMachine();
// e_machine == ourMachine(); `why` names the file's machine when not.
bool isOurArchitecture(const ElfFile& elf, std::string* why);

// What the loader relies on without checking, and crashes on (SIGSEGV in
// dlopen, its own assertion) when it does not hold: at least one PT_LOAD
// segment, the segments in address order without overlapping, none smaller
// in memory than in the file, none mapping more than kMaxMappedBytes, and a
// dynamic section read whole: its string table inside a loaded segment and
// the file, every name offset inside that table. `why` names the first
// damage found. (The program header entry size is checked by parseElf.)
bool isSound(const ElfFile& elf, std::string* why);

// isOurArchitecture && isComplete && isSound: a file dlopen or exec can map
// safely.
bool isLoadable(const ElfFile& elf, std::string* why);

// Short name of an e_machine value ("x86-64", "AArch64", ..., else "machine N").
std::string machineName(uint16_t machine);

}  // namespace host::elf
