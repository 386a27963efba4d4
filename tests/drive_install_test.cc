// cvn-drive as a maker installs it: its version, and the tree `cmake
// --install` lays out (the tool, its manual page, a Start.app it finds on its
// own when the maker's folder has none).
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "drive/installed_bundle.h"
#include "gtest/gtest.h"
#include "launcher/settings_keys.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;

namespace {

struct Ran {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out;
};

// Runs a shell command line, with its standard output captured.
Ran run(const std::string& command) {
  Ran result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string shellQuoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

const std::string kVersionLine = std::string("cvn-drive ") + CVN_VERSION + "\n";

// The value of a key of an XML property list, as text.
std::string plistString(const std::string& text, const std::string& key) {
  size_t at = text.find("<key>" + key + "</key>");
  if (at == std::string::npos) return "(no " + key + ")";
  size_t open = text.find("<string>", at);
  size_t close = text.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return "(no string)";
  open += 8;
  return text.substr(open, close - open);
}

TEST(DriveVersion, OneVersionForTheToolAndTheBundle) {
  std::string tool = testing_support::buildDir() + "/cvn-drive";
  Ran version = run(shellQuoted(tool) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, kVersionLine);
  // Also beside a command's own options, and never mistaken for one.
  EXPECT_EQ(run(shellQuoted(tool) + " --version check").out, kVersionLine);
  EXPECT_EQ(run(shellQuoted(tool) + " >/dev/null 2>&1").status, 2);

  std::string info = readFile(testing_support::buildDir() + "/Start.app/Contents/Info.plist");
  EXPECT_EQ(plistString(info, "CFBundleShortVersionString"), CVN_VERSION);
  // The rest of the list is the one in the sources.
  std::string source = readFile(testing_support::sourceDir() + "/resources/Info.plist");
  EXPECT_EQ(plistString(info, "CFBundleIdentifier"), plistString(source, "CFBundleIdentifier"));
  EXPECT_EQ(plistString(info, "CFBundleVersion"), plistString(source, "CFBundleVersion"));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

class InstalledTree : public testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    prefix = dir / "prefix";
    Ran install = run(shellQuoted(CVN_CMAKE_COMMAND) + " --install " +
                      shellQuoted(testing_support::buildDir()) + " --prefix " +
                      shellQuoted(prefix) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
  }
  TempDir dir;
  std::string prefix;
};

TEST_F(InstalledTree, ToolManualPageAndBundle) {
  const std::string tool = prefix + "/bin/cvn-drive";
  ASSERT_TRUE(isExecutableFile(tool));
  EXPECT_TRUE(isExecutableFile(prefix + "/lib/cvn-drive/Start.app/Contents/MacOS/Start"));
  EXPECT_EQ(readFile(prefix + "/lib/cvn-drive/Start.app/Contents/Info.plist"),
            readFile(testing_support::buildDir() + "/Start.app/Contents/Info.plist"));
  // The drive layout is a component of its own, not part of the tool's tree.
  EXPECT_FALSE(fs::exists(prefix + "/Start.app"));

  Ran version = run(shellQuoted(tool) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, kVersionLine);
  // The installed tool loads the libplist its Start.app carries.
  Ran libraries = run("ldd " + shellQuoted(tool));
  EXPECT_NE(libraries.out.find(prefix + "/bin/../lib/cvn-drive/Start.app/Contents/Frameworks/"),
            std::string::npos)
      << libraries.out;
  // Everything that libplist needs is there when bound at load: its one
  // libm function is the tool's own (the carried copy names libc for libm).
  Ran bound = run("LD_BIND_NOW=1 " + shellQuoted(tool) + " --version 2>&1");
  EXPECT_EQ(bound.status, 0) << bound.out;
  EXPECT_EQ(bound.out, kVersionLine);

  // The manual page, compressed as Debian keeps it: the maker's folder, every
  // setting of the key table, the exit statuses, examples and files.
  const std::string pageFile = prefix + "/share/man/man1/cvn-drive.1.gz";
  Ran page = run("gzip -dc " + shellQuoted(pageFile));
  ASSERT_EQ(page.status, 0);
  EXPECT_NE(page.out.find(".TH CVN-DRIVE 1 \"\" \"cvn-drive " + std::string(CVN_VERSION)),
            std::string::npos)
      << page.out;
  for (const char* section : {"THE MAKER'S FOLDER", "SETTINGS", "EXIT STATUS", "EXAMPLES", "FILES",
                              "\\-\\-from", "\\-\\-verify"}) {
    EXPECT_NE(page.out.find(section), std::string::npos) << section;
  }
  for (const cvn::keys::SettingKey& key : cvn::keys::kSettingKeys) {
    EXPECT_NE(page.out.find(std::string(".B ") + key.name + "\n"), std::string::npos) << key.name;
  }
  EXPECT_EQ(page.out.find('`'), std::string::npos) << "a backtick of the key table left";
  EXPECT_EQ(page.out.find("@CVN_"), std::string::npos) << "a placeholder left";
  // man reads it without a warning.
  Ran groff = run("gzip -dc " + shellQuoted(pageFile) + " | groff -man -Tutf8 -ww -z 2>&1");
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.out, "");
  // What Debian puts beside every package's programs.
  for (const char* doc : {"README.md", "copyright", "changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/doc/cvn-drive/" + doc)) << doc;
  }
  EXPECT_EQ(
      run("gzip -dc " + shellQuoted(prefix + "/share/doc/cvn-drive/changelog.gz") + " | head -n 1")
          .out,
      std::string("cvn-drive (") + CVN_VERSION + ") unstable; urgency=medium\n");
}

TEST_F(InstalledTree, AssembleLaysOutTheInstalledStartAppWhenTheMakersFolderHasNone) {
  std::string demo = dir / "demo";
  ASSERT_EQ(std::system((testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                         shellQuoted(testing_support::buildDir()) + " " + shellQuoted(demo) +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  fs::remove_all(demo + "/maker/Start.app");
  std::string drive = dir / "drive";
  fs::create_directories(drive);

  Ran assemble = run(shellQuoted(prefix + "/bin/cvn-drive") + " assemble --any-target --from " +
                     shellQuoted(demo + "/maker") + " --to " + shellQuoted(drive) + " 2>&1");
  EXPECT_EQ(assemble.status, 0) << assemble.out;
  EXPECT_NE(assemble.out.find("laying out " + prefix + "/lib/cvn-drive/Start.app"),
            std::string::npos)
      << assemble.out;
  const std::string installed = prefix + "/lib/cvn-drive/Start.app/Contents/";
  for (const char* file : {"MacOS/Start", "Info.plist", "Resources/splash.png"}) {
    EXPECT_EQ(readFile(drive + "/Start.app/Contents/" + file), readFile(installed + file)) << file;
  }
  // The maker's own settings, not the bundle's.
  EXPECT_EQ(readFile(drive + "/Start.app/Contents/Resources/cvn.ini"),
            readFile(demo + "/maker/cvn.ini"));
  Ran check = run(shellQuoted(prefix + "/bin/cvn-drive") + " check " + shellQuoted(drive));
  EXPECT_EQ(check.status, 0) << check.out;
}

// The section names of an ELF file, as readelf lists them.
std::string sectionsOf(const std::string& file) {
  return run("readelf -SW " + shellQuoted(file) + " 2>&1").out;
}

TEST(DrivePackage, LauncherOnDrivesIsStrippedItsDebugInformationKeptByBuildId) {
  const std::string build = testing_support::buildDir();
  for (const char* program : {"MacOS/Start", "Frameworks/StartGtk.so"}) {
    const std::string bundled = build + "/Start.app/Contents/" + program;
    if (!fs::exists(bundled)) continue;  // a build without the window module
    SCOPED_TRACE(program);
    std::string sections = sectionsOf(bundled);
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
    EXPECT_EQ(sections.find(".symtab"), std::string::npos);
    EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos);
    std::string name = fs::path(program).filename().string() + ".debug";
    EXPECT_NE(run("readelf -p .gnu_debuglink " + shellQuoted(bundled)).out.find(name),
              std::string::npos);
    // The debug file under the program's build-id, as debuggers look it up.
    std::string notes = run("readelf -n " + shellQuoted(bundled)).out;
    size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    std::string id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    ASSERT_GT(id.size(), 2u);
    const std::string byId =
        build + "/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    EXPECT_NE(sectionsOf(byId).find(".debug_info"), std::string::npos) << byId;
    EXPECT_EQ(readFile(byId), readFile(build + "/debug/" + name));
    // Stripped, it still runs: the bundle's executable keeps its mode.
    if (fs::path(program).filename() == "Start") {
      EXPECT_TRUE(isExecutableFile(bundled));
    }
  }
}

TEST(InstalledBundle, FoundBesideThePrefixThenBesideTheTool) {
  TempDir dir;
  auto launcher = [&](const std::string& bundle) {
    fs::create_directories(dir / (bundle + "/Contents/MacOS"));
    testing_support::writeFile(dir / (bundle + "/Contents/MacOS/Start"), "");
  };
  const std::string tool = dir / "usr/bin/cvn-drive";
  EXPECT_EQ(cvn::drive::launcherBundleBeside(tool), std::nullopt);
  // A bundle without its program is none.
  fs::create_directories(dir / "usr/bin/Start.app/Contents");
  EXPECT_EQ(cvn::drive::launcherBundleBeside(tool), std::nullopt);
  launcher("usr/bin/Start.app");
  EXPECT_EQ(cvn::drive::launcherBundleBeside(tool), dir / "usr/bin/Start.app");
  launcher("usr/lib/cvn-drive/Start.app");
  EXPECT_EQ(cvn::drive::launcherBundleBeside(tool), dir / "usr/lib/cvn-drive/Start.app");
}

TEST(InstalledBundle, DriveComponentIsTheBundleAlone) {
  TempDir dir;
  Ran install = run(shellQuoted(CVN_CMAKE_COMMAND) + " --install " +
                    shellQuoted(testing_support::buildDir()) + " --component drive --prefix " +
                    shellQuoted(dir.path()) + " 2>&1");
  ASSERT_EQ(install.status, 0) << install.out;
  EXPECT_TRUE(isExecutableFile(dir / "Start.app/Contents/MacOS/Start"));
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    top.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::vector<std::string>{"Start.app"});
}

}  // namespace
