// Fuzzes the ELF reader: any bytes as a file. It never reads outside the
// file nor more than its bounds, and what it calls complete is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/elf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  uint64_t bytesRead = 0;
  host::elf::ReadAt readAt = [&](uint64_t offset, void* out, size_t length) {
    // The reader checks every range against the file before reading it.
    if (offset > bytes.size() || length > bytes.size() - offset) std::abort();
    bytesRead += length;
    std::memcpy(out, bytes.data() + offset, length);
    return true;
  };
  std::string error;
  std::optional<host::elf::ElfFile> elf = host::elf::parseElf(readAt, bytes.size(), &error);
  const uint64_t bound = 64 + host::elf::kMaxProgramHeaders * 56 + host::elf::kMaxDynamicBytes +
                         host::elf::kMaxStringTableBytes;
  if (bytesRead > bound) std::abort();
  if (!elf) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::string why;
  if (host::elf::isComplete(*elf, &why)) {
    for (const host::elf::LoadSegment& load : elf->loads) {
      if (load.offset > bytes.size() || load.fileSize > bytes.size() - load.offset) std::abort();
    }
  } else if (why.empty()) {
    std::abort();
  }
  // Names are kept only from a dynamic section read whole.
  if (!elf->dynamicRead && (!elf->needed.empty() || elf->runpath || elf->rpath || elf->soname)) {
    std::abort();
  }
  for (const std::string& name : elf->needed) {
    if (name.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
