// What the assembled bundle asks of the machine it lands on: the shared
// libraries each of its ELF files needs, where it looks for them, and the
// newest glibc symbol version it uses. Read from the files themselves.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Links {
  std::vector<std::string> needed;
  std::string runPath;                // DT_RUNPATH, else DT_RPATH
  std::vector<std::string> versions;  // symbol versions it needs (GLIBC_2.34, ...)
};

// The dynamic section and version needs of a 64-bit little-endian ELF file;
// nullopt when the file is not one.
std::optional<Links> readLinks(const std::string& path) {
  std::string image = testing_support::readFile(path);
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64 || image[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  auto at = [&](size_t offset, size_t size) -> const char* {
    return offset <= image.size() && size <= image.size() - offset ? image.data() + offset
                                                                   : nullptr;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    const char* p = at(header.e_shoff + i * header.e_shentsize, sizeof(Elf64_Shdr));
    if (!p) return std::nullopt;
    std::memcpy(&sections[i], p, sizeof(Elf64_Shdr));
  }
  auto string = [&](const Elf64_Shdr& section, uint64_t index) -> std::string {
    if (section.sh_link >= sections.size()) return {};
    const Elf64_Shdr& table = sections[section.sh_link];
    if (index >= table.sh_size) return {};
    const char* p = at(table.sh_offset + index, 1);
    return p ? std::string(p, strnlen(p, table.sh_size - index)) : std::string();
  };

  Links links;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == SHT_DYNAMIC) {
      for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
        const char* p = at(section.sh_offset + off, sizeof(Elf64_Dyn));
        if (!p) return std::nullopt;
        Elf64_Dyn entry;
        std::memcpy(&entry, p, sizeof entry);
        if (entry.d_tag == DT_NEEDED) links.needed.push_back(string(section, entry.d_un.d_val));
        if (entry.d_tag == DT_RUNPATH || (entry.d_tag == DT_RPATH && links.runPath.empty())) {
          links.runPath = string(section, entry.d_un.d_val);
        }
      }
    } else if (section.sh_type == SHT_GNU_verneed) {
      uint64_t need = section.sh_offset;
      for (uint32_t n = 0; n < section.sh_info; ++n) {
        const char* p = at(need, sizeof(Elf64_Verneed));
        if (!p) return std::nullopt;
        Elf64_Verneed verneed;
        std::memcpy(&verneed, p, sizeof verneed);
        uint64_t aux = need + verneed.vn_aux;
        for (uint16_t k = 0; k < verneed.vn_cnt; ++k) {
          const char* q = at(aux, sizeof(Elf64_Vernaux));
          if (!q) return std::nullopt;
          Elf64_Vernaux vernaux;
          std::memcpy(&vernaux, q, sizeof vernaux);
          links.versions.push_back(string(section, vernaux.vna_name));
          aux += vernaux.vna_next;
        }
        if (verneed.vn_next == 0) break;
        need += verneed.vn_next;
      }
    }
  }
  return links;
}

// glibc's own libraries: every Linux desktop has them.
bool isGlibc(const std::string& soname) {
  static const std::set<std::string> kGlibc = {"libc.so.6",
                                               "libm.so.6",
                                               "libpthread.so.0",
                                               "libdl.so.2",
                                               "librt.so.1",
                                               "ld-linux-x86-64.so.2",
                                               "ld-linux-aarch64.so.1"};
  return kGlibc.count(soname) > 0;
}

// A sanitizer build links its runtime dynamically; such a build is never shipped.
bool isSanitizerRuntime(const std::string& soname) {
  for (const char* stem : {"libasan.", "libubsan.", "libtsan.", "liblsan."}) {
    if (soname.rfind(stem, 0) == 0) return true;
  }
  return false;
}

bool isToolkit(const std::string& soname) {
  for (const char* stem : {"libgtk", "libgdk", "libglib", "libgobject", "libgio", "libpango",
                           "libcairo", "libX11", "libwayland"}) {
    if (soname.rfind(stem, 0) == 0) return true;
  }
  return false;
}

// "GLIBC_2.35" -> {2, 35}; other names (GCC_3.0, ...) give nullopt.
std::optional<std::pair<int, int>> glibcVersion(const std::string& name) {
  int major = 0, minor = 0;
  if (std::sscanf(name.c_str(), "GLIBC_%d.%d", &major, &minor) != 2) return std::nullopt;
  return std::make_pair(major, minor);
}

// The oldest glibc the README promises the bundle runs on.
constexpr std::pair<int, int> kGlibcFloor{2, 35};

class BundleLibraries : public ::testing::Test {
 protected:
  std::string contents = testing_support::buildDir() + "/Start.app/Contents";
  std::string launcher = contents + "/MacOS/Start";
  std::string frameworks = contents + "/Frameworks";

  // Every ELF file in the bundle, by its path inside Contents.
  std::vector<std::pair<std::string, Links>> elfFiles() const {
    std::vector<std::pair<std::string, Links>> files;
    for (const auto& entry : fs::recursive_directory_iterator(contents)) {
      if (!entry.is_regular_file()) continue;
      if (auto links = readLinks(entry.path().string())) {
        files.emplace_back(fs::relative(entry.path(), contents).string(), *links);
      }
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return files;
  }
};

TEST_F(BundleLibraries, LauncherNeedsGlibcAndWhatTheBundleCarries) {
  auto links = readLinks(launcher);
  ASSERT_TRUE(links) << launcher;
  // The carried libraries are named by their place beside the bundle's
  // executable, wherever the drive is mounted: the loader searches no run path.
  EXPECT_EQ(links->runPath, "");
  const std::string place = "$ORIGIN/../Frameworks/";
  bool plist = false;
  for (const std::string& needed : links->needed) {
    if (isGlibc(needed) || isSanitizerRuntime(needed)) continue;
    ASSERT_EQ(needed.rfind(place, 0), 0u) << needed << " is not named by its place";
    const std::string soname = needed.substr(place.size());
    // No C++ runtime (it is linked in), no toolkit: the rest lies in the bundle.
    EXPECT_TRUE(fs::is_regular_file(frameworks + "/" + soname)) << soname << " is not carried";
    EXPECT_EQ(soname.rfind("libstdc++", 0), std::string::npos);
    EXPECT_EQ(soname.rfind("libgcc_s", 0), std::string::npos);
    EXPECT_FALSE(isToolkit(soname)) << soname;
    plist |= soname.rfind("libplist-2.0.so.", 0) == 0;
  }
  EXPECT_TRUE(plist) << "the launcher reads property lists through libplist";
}

TEST_F(BundleLibraries, OnlyTheWindowModuleNeedsTheToolkit) {
  auto files = elfFiles();
  ASSERT_GE(files.size(), 2u);
  bool moduleFound = false;
  for (const auto& [path, links] : files) {
    SCOPED_TRACE(path);
    bool toolkit = std::any_of(links.needed.begin(), links.needed.end(), isToolkit);
    bool isModule = path == "Frameworks/StartGtk.so";
    moduleFound |= isModule;
    EXPECT_EQ(toolkit, isModule);
    for (const std::string& soname : links.needed) {
      EXPECT_EQ(soname.rfind("libstdc++", 0), std::string::npos) << soname;
      EXPECT_EQ(soname.rfind("libgcc_s", 0), std::string::npos) << soname;
      // Carried libraries need glibc alone.
      if (!isModule && path.rfind("Frameworks/", 0) == 0) {
        EXPECT_TRUE(isGlibc(soname)) << soname;
      }
    }
  }
  EXPECT_TRUE(moduleFound) << "no Frameworks/StartGtk.so in the bundle";
}

TEST_F(BundleLibraries, NoFileNeedsANewerGlibcThanTheReadmeNames) {
  for (const auto& [path, links] : elfFiles()) {
    for (const std::string& name : links.versions) {
      auto version = glibcVersion(name);
      if (version) {
        EXPECT_LE(*version, kGlibcFloor) << path << " needs " << name;
      }
    }
  }
}

TEST(ElfLinks, ReadsWhatReadelfShows) {
  // This test executable itself: it needs libc and names glibc versions.
  auto self = readLinks("/proc/self/exe");
  ASSERT_TRUE(self);
  EXPECT_NE(std::find(self->needed.begin(), self->needed.end(), "libc.so.6"), self->needed.end());
  EXPECT_TRUE(std::any_of(self->versions.begin(), self->versions.end(),
                          [](const std::string& v) { return glibcVersion(v).has_value(); }));
  EXPECT_FALSE(readLinks(testing_support::sourceDir() + "/README.md"));
}

}  // namespace
