// The file services of the host layer on real file systems.
#include "host/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/linux/bundle.h"
#include "host/linux/opener.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The system reads a path up to its first NUL byte: a path "keep<NUL>x"
// would name the file "keep". No service hands such a path on.
TEST(FilesNul, NoOperationReachesThePathCutAtTheNul) {
  TempDir dir;
  const std::string keep = dir / "keep";
  const std::string folder = dir / "folder";
  writeFile(keep, "mine");
  writeFile(folder + "/inside", "mine");
  ::chmod(keep.c_str(), 0644);
  const std::string cut = std::string(1, '\0') + "x";
  const std::string keepNul = keep + cut, folderNul = folder + cut;
  std::string error;

  EXPECT_FALSE(host::files::exists(keepNul));
  EXPECT_FALSE(host::files::isDirectory(folderNul));
  EXPECT_FALSE(host::files::readFile(keepNul));
  EXPECT_FALSE(host::files::removeItem(folderNul, &error));
  EXPECT_FALSE(host::files::removeFileOrLink(keepNul, &error));
  EXPECT_FALSE(host::files::createEmptyFile(keepNul, &error));
  EXPECT_FALSE(host::files::writeFileAtomically(keepNul, "other", &error));
  EXPECT_FALSE(host::files::copyItem(keep, dir / "copy" + cut, &error));
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_FALSE(host::files::copyItem(keepNul, dir / "copy", &error));
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_EQ(host::files::changeMode(keepNul, 0600), -1);
  EXPECT_FALSE(host::files::makeOwnerExecutable(keepNul));
  EXPECT_FALSE(host::files::createDirectory(dir / "new" + cut, &error));
  EXPECT_FALSE(fs::exists(dir / "new"));

  EXPECT_EQ(readFile(keep), "mine");
  EXPECT_EQ(modeOf(keep), 0644u);
  EXPECT_EQ(readFile(folder + "/inside"), "mine");

  // A resource name and an application path the same way.
  testing_support::makeBundle(dir.path(), "Start", "", "", {{"Corvane", "x"}});
  host::FolderBundle bundle(dir / "Start.app/Contents/MacOS/Start", {"en"});
  ASSERT_TRUE(bundle.pathForResource("Corvane", std::nullopt));
  EXPECT_FALSE(bundle.pathForResource("Corvane" + cut, std::nullopt));
  EXPECT_FALSE(bundle.pathForResource("Corvane", cut));
  ASSERT_TRUE(host::executableForApplication(dir / "Start.app"));
  EXPECT_FALSE(host::executableForApplication(dir / "Start.app" + cut));
}

}  // namespace
