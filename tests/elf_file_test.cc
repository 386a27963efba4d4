// The ELF reader: small files made here byte by byte, the programs this
// build made, and copies of them cut short.
#include "host/elf_file.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "support/elf_damage.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using host::elf::ElfFile;
using testing_support::TempDir;
using testing_support::writeFile;

// A small shared object as a linker lays one out: header, two program
// headers (one PT_LOAD over the whole file, PT_DYNAMIC), the dynamic
// section, its string table.
struct ElfMaker {
  uint16_t machine = host::elf::ourMachine();
  uint8_t elfClass = ELFCLASS64;
  uint8_t data = ELFDATA2LSB;
  uint16_t programHeaderCount = 2;
  std::vector<std::string> needed = {"libc.so.6", "libplist-2.0.so.3"};
  std::string runpath = "$ORIGIN/../Frameworks";
  // Added to DT_NEEDED's first string index (past the table: a bad file).
  uint64_t neededIndexShift = 0;
  // Added to the PT_LOAD file size (past the end: a cut file).
  uint64_t loadSizeExtra = 0;

  std::string make() const {
    std::string strings(1, '\0');
    std::vector<uint64_t> neededAt;
    for (const std::string& name : needed) {
      neededAt.push_back(strings.size());
      strings += name + '\0';
    }
    uint64_t runpathAt = strings.size();
    strings += runpath + '\0';

    const uint64_t programsAt = sizeof(Elf64_Ehdr);
    const uint64_t dynamicAt = programsAt + 2 * sizeof(Elf64_Phdr);
    std::vector<Elf64_Dyn> dynamic;
    for (size_t i = 0; i < neededAt.size(); ++i) {
      dynamic.push_back({DT_NEEDED, {neededAt[i] + (i == 0 ? neededIndexShift : 0)}});
    }
    dynamic.push_back({DT_RUNPATH, {runpathAt}});
    const uint64_t stringsAt = dynamicAt + (dynamic.size() + 3) * sizeof(Elf64_Dyn);
    const uint64_t base = 0x1000;  // the addresses start here, file offset 0
    dynamic.push_back({DT_STRTAB, {base + stringsAt}});
    dynamic.push_back({DT_STRSZ, {strings.size()}});
    dynamic.push_back({DT_NULL, {0}});
    const uint64_t total = stringsAt + strings.size();

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = data;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = programsAt;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = programHeaderCount;
    Elf64_Phdr programs[2]{};
    programs[0].p_type = PT_LOAD;
    programs[0].p_offset = 0;
    programs[0].p_vaddr = base;
    programs[0].p_filesz = total + loadSizeExtra;
    programs[0].p_memsz = total + loadSizeExtra;
    programs[1].p_type = PT_DYNAMIC;
    programs[1].p_offset = dynamicAt;
    programs[1].p_vaddr = base + dynamicAt;
    programs[1].p_filesz = dynamic.size() * sizeof(Elf64_Dyn);

    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes.append(reinterpret_cast<const char*>(programs), sizeof(programs));
    bytes.append(reinterpret_cast<const char*>(dynamic.data()), dynamic.size() * sizeof(Elf64_Dyn));
    bytes += strings;
    return bytes;
  }
};

uint16_t otherMachine() { return host::elf::ourMachine() == EM_AARCH64 ? EM_X86_64 : EM_AARCH64; }

TEST(ElfFile, ReadsTheDynamicSectionOfAWholeFile) {
  std::string error;
  std::optional<ElfFile> elf = host::elf::parseElf(ElfMaker{}.make(), &error);
  ASSERT_TRUE(elf) << error;
  EXPECT_EQ(elf->type, ET_DYN);
  ASSERT_EQ(elf->loads.size(), 1u);
  EXPECT_TRUE(elf->dynamicRead);
  EXPECT_EQ(elf->needed, (std::vector<std::string>{"libc.so.6", "libplist-2.0.so.3"}));
  EXPECT_EQ(elf->runpath, "$ORIGIN/../Frameworks");
  EXPECT_FALSE(elf->rpath);
  std::string why;
  EXPECT_TRUE(host::elf::isLoadable(*elf, &why)) << why;
}

// Files that parse, but that the loader must not be given.
TEST(ElfFile, FindsWhatMakesAFileUnloadable) {
  struct Case {
    const char* what;
    ElfMaker maker;
    const char* why;  // part of the reason given
  };
  ElfMaker otherArchitecture, cutShort, badString;
  otherArchitecture.machine = otherMachine();
  cutShort.loadSizeExtra = 4096;
  badString.neededIndexShift = 1 << 20;
  const Case cases[] = {
      {"another machine's file", otherArchitecture, "built for "},
      {"a segment past the end", cutShort, "loaded segment 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error, why;
    std::optional<ElfFile> elf = host::elf::parseElf(c.maker.make(), &error);
    ASSERT_TRUE(elf) << error;
    EXPECT_FALSE(host::elf::isLoadable(*elf, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // A string index past the string table: the names are not guessed at.
  std::optional<ElfFile> elf = host::elf::parseElf(badString.make(), nullptr);
  ASSERT_TRUE(elf);
  EXPECT_FALSE(elf->dynamicRead);
  EXPECT_TRUE(elf->needed.empty());
}

TEST(ElfFile, RefusesWhatIsNoElf64File) {
  std::string whole = ElfMaker{}.make();
  ElfMaker thirtyTwo, bigEndian, tooManyHeaders;
  thirtyTwo.elfClass = ELFCLASS32;
  bigEndian.data = ELFDATA2MSB;
  tooManyHeaders.programHeaderCount = 60000;
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "too short"},
      {"cut inside the header", whole.substr(0, 40), "too short"},
      {"text", std::string(100, 'x'), "not an ELF file"},
      {"32-bit", thirtyTwo.make(), "not a 64-bit"},
      {"big-endian", bigEndian.make(), "not a little-endian"},
      {"cut inside the program headers", whole.substr(0, sizeof(Elf64_Ehdr) + 10),
       "program headers end past the end"},
      {"60000 program headers", tooManyHeaders.make(), "program headers (at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(host::elf::parseElf(c.bytes, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The launcher and its window module as built, and copies cut at every
// kind of place: only the whole file is loadable.
TEST(ElfFile, BuiltProgramsAreWholeAndCutCopiesAreNot) {
  TempDir dir;
  const std::string launcher = testing_support::launcherProgram();
  std::string error, why;
  std::optional<ElfFile> elf = host::elf::readElfFile(launcher, &error);
  ASSERT_TRUE(elf) << error;
  EXPECT_TRUE(host::elf::isLoadable(*elf, &why)) << why;
  EXPECT_TRUE(elf->dynamicRead);
  EXPECT_NE(std::find(elf->needed.begin(), elf->needed.end(), "libc.so.6"), elf->needed.end());
  // The library it carries is named by its place beside it; no run path.
  EXPECT_NE(
      std::find(elf->needed.begin(), elf->needed.end(), "$ORIGIN/../Frameworks/libplist-2.0.so.3"),
      elf->needed.end());
  EXPECT_EQ(elf->runpath.value_or(elf->rpath.value_or("")), "");
  // The loader that maps it, named in full (what a start through the
  // loader runs when the drive gives no execute bit).
  ASSERT_TRUE(elf->interpreter);
  EXPECT_EQ(elf->interpreter->front(), '/');
  EXPECT_TRUE(fs::is_regular_file(*elf->interpreter)) << *elf->interpreter;

  const std::string whole = testing_support::readFile(launcher);
  ASSERT_GT(whole.size(), 16384u);
  // Past the last segment lie only sections the loader does not map.
  uint64_t mappedEnd = 0;
  for (const host::elf::LoadSegment& load : elf->loads) {
    mappedEnd = std::max(mappedEnd, load.offset + load.fileSize);
  }
  ASSERT_LE(mappedEnd, whole.size());
  struct Cut {
    size_t size;
    bool loadable;
  };
  for (Cut cut : {Cut{0, false}, Cut{100, false}, Cut{8192, false}, Cut{mappedEnd / 2, false},
                  Cut{mappedEnd - 1, false}, Cut{mappedEnd, true}}) {
    SCOPED_TRACE(cut.size);
    const std::string path = dir / ("cut" + std::to_string(cut.size));
    writeFile(path, whole.substr(0, cut.size));
    std::optional<ElfFile> part = host::elf::readElfFile(path, &error);
    EXPECT_EQ(part && host::elf::isLoadable(*part, &why), cut.loadable);
  }
  // Cut before its last segment's end, the launcher parses but is not whole.
  writeFile(dir / "half", whole.substr(0, 8192));
  std::optional<ElfFile> half = host::elf::readElfFile(dir / "half", &error);
  ASSERT_TRUE(half) << error;
  EXPECT_FALSE(host::elf::isComplete(*half, &why));
  EXPECT_NE(why.find("past the end of the file (8192 bytes)"), std::string::npos) << why;

  const std::string module =
      testing_support::buildDir() + "/Start.app/Contents/Frameworks/StartGtk.so";
  if (fs::exists(module)) {
    std::optional<ElfFile> gtk = host::elf::readElfFile(module, &error);
    ASSERT_TRUE(gtk) << error;
    EXPECT_EQ(gtk->type, ET_DYN);
    EXPECT_FALSE(gtk->interpreter) << "a module is loaded, never started";
    EXPECT_TRUE(host::elf::isLoadable(*gtk, &why)) << why;
    EXPECT_NE(std::find(gtk->needed.begin(), gtk->needed.end(), "libgtk-3.so.0"),
              gtk->needed.end());
  }
}

// The launcher, its window module and its carried library, each damaged
// inside the way the loader crashes on: the one rule refuses every copy and
// names the damage.
TEST(ElfFile, DamageTheLoaderCrashesOnIsRefused) {
  TempDir dir;
  const std::string frameworks = testing_support::buildDir() + "/Start.app/Contents/Frameworks";
  std::vector<std::string> files = {testing_support::launcherProgram()};
  for (const char* name : {"StartGtk.so", "libplist-2.0.so.3"}) {
    if (fs::exists(frameworks + "/" + name)) files.push_back(frameworks + "/" + name);
  }
  for (const std::string& file : files) {
    for (const testing_support::ElfDamage& damage : testing_support::elfDamages()) {
      SCOPED_TRACE(file + ": " + damage.name);
      const std::string copy = dir / "damaged";
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      std::string error, why;
      ASSERT_TRUE(testing_support::damageElf(copy, damage, &error)) << error;
      std::optional<ElfFile> elf = host::elf::readElfFile(copy, &error);
      if (elf) {
        EXPECT_FALSE(host::elf::isLoadable(*elf, &why));
      } else {
        why = error;
      }
      EXPECT_NE(why.find(damage.why), std::string::npos) << why;
    }
  }
}

// What is not a plain file is refused without reading it: a FIFO with no
// writer would block a plain open, a folder cannot be read, a link is not
// followed unless asked.
TEST(ElfFile, ReadsOnlyPlainFiles) {
  TempDir dir;
  writeFile(dir / "lib.so", ElfMaker{}.make());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "lib.so", dir / "link.so");
  std::string error;
  EXPECT_FALSE(host::elf::readElfFile(dir / "fifo", &error));
  EXPECT_EQ(error, "not a regular file");
  EXPECT_FALSE(host::elf::readElfFile(dir.path(), &error));
  EXPECT_EQ(error, "not a regular file");
  EXPECT_FALSE(host::elf::readElfFile(dir / "missing", &error));
  EXPECT_FALSE(host::elf::readElfFile(dir / "link.so", &error));
  EXPECT_TRUE(host::elf::readElfFile(dir / "link.so", &error, /*followLinks=*/true)) << error;
  EXPECT_TRUE(host::elf::readElfFile(dir / "lib.so", &error)) << error;
}

}  // namespace
