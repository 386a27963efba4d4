// cvn-drive assemble onto several drives at once: one worker each, one
// failing drive stops nothing else, one table at the end, and the record
// file that says which stick was made when.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "drive/assemble.h"
#include "drive/cli.h"
#include "drive/digest.h"
#include "drive/fleet.h"
#include "support/drive_cli.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using cvn::drive::FleetResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

using testing_support::Ran;
using testing_support::runCli;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

std::string sha256Of(const std::string& text) {
  cvn::drive::Sha256 hash;
  hash.update(text.data(), text.size());
  return hash.hexDigest();
}

TEST(Fleet, EachDriveOnItsOwnOneTableAndTheRecord) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                        testing_support::buildDir() + " " + (dir / "demo") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string a = dir / "a", b = dir / "b", taken = dir / "taken";
  for (const std::string& folder : {a, b, taken}) fs::create_directories(folder);
  // A file of someone else's where the layout goes: that drive fails alone.
  writeFile(taken + "/autorun.sh", "echo a user's own\n");
  const std::string record = dir / "made.jsonl";

  Ran ran = runCli({"cvn-drive", "assemble", "--any-target", "--from", dir / "demo/maker", "--to",
                    a, "--to", taken, "--to", b, "--record", record});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  for (const std::string& drive : {a, b}) {
    EXPECT_TRUE(fs::exists(drive + "/Start.app/Contents/MacOS/Start")) << drive;
  }
  EXPECT_EQ(readFile(taken + "/autorun.sh"), "echo a user's own\n");
  EXPECT_FALSE(fs::exists(taken + "/Start.app"));

  // The table: a row a drive in the order given, the failure and why.
  std::vector<std::string> table = linesOf(ran.out);
  ASSERT_GE(table.size(), 5u) << ran.out;
  EXPECT_EQ(table.back(), "2 of 3 drives FIT");
  auto row = [&](const std::string& drive) {
    for (const std::string& line : table) {
      if (line.rfind(drive + " ", 0) == 0) return line;
    }
    return std::string("(no row)");
  };
  EXPECT_NE(row(a).find("  FIT"), std::string::npos) << ran.out;
  EXPECT_NE(row(b).find("  FIT"), std::string::npos) << ran.out;
  EXPECT_NE(row(taken).find("failed: autorun.sh (not made by cvn-drive)"), std::string::npos)
      << ran.out;
  // What the failing drive's worker said comes with it.
  EXPECT_NE(ran.err.find("== " + taken + ": failed\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("refusing to replace what it did not make"), std::string::npos);

  // The record: one line a drive, the manifest's own hash.
  std::vector<std::string> lines = linesOf(readFile(record));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"drive\": \"" + a + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"launcherVersion\": \"" + std::string(CVN_VERSION) + "\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"manifestSha256\": \"" +
                          sha256Of(readFile(a + "/.cvn-drive-manifest")) + "\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"result\": \"FIT\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"result\": \"failed\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("\"date\": \"20"), std::string::npos);

  // Again, onto the same drives: the record grows, nothing else is in the way.
  ran = runCli({"cvn-drive", "assemble", "--any-target", "--from", dir / "demo/maker", "--to", a,
                "--to", b, "--record", record});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(linesOf(readFile(record)).size(), 5u);
  // The same drive twice is one drive.
  EXPECT_EQ(runCli({"cvn-drive", "assemble", "--any-target", "--from", dir / "demo/maker", "--to",
                    a, "--to", a + "/"})
                .status,
            2);
}

// Writes through to the drive; before a worker writes `rel`, the first
// worker to get there changes the maker's `source` (same size, other
// bytes) and notes in `mark` the folder it was writing into.
class ChangingWriter : public cvn::drive::DriveWriter {
 public:
  std::string rel, source, mark;
  int createFile(host::beneath::AtomicFile& file, int dirFd, const std::string& name, mode_t mode,
                 const std::string& at) override {
    if (at == rel) {
      int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        writeFile(source, std::string(readFile(source).size(), 'x'));
        char folder[4096];
        ssize_t n =
            ::readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), folder, sizeof folder);
        writeFile(mark, std::string(folder, n > 0 ? static_cast<size_t>(n) : 0));
      }
    }
    return DriveWriter::createFile(file, dirFd, name, mode, at);
  }
};

// The maker's folder is read once, before the workers start: a file that
// changes while the drives are laid out is refused where it no longer is
// what was read, and never reaches a drive that is called FIT.
TEST(Fleet, EveryDriveGetsTheMakersFolderAsItWasRead) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string command = testing_support::sourceDir() + "/tools/make_demo_drive.sh " +
                        testing_support::buildDir() + " " + (dir / "demo") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string maker = dir / "demo/maker";
  const std::string rel = "Start.app/Contents/Resources/extra.png";
  const std::string original = "a picture as the maker made it";
  fs::create_directories(maker + "/pictures");
  writeFile(maker + "/pictures/extra.png", original);

  ChangingWriter writer;
  writer.rel = rel;
  writer.source = maker + "/pictures/extra.png";
  writer.mark = dir / "changed-by";
  cvn::drive::FleetOptions options;
  options.assemble.from = maker;
  options.assemble.writer = &writer;
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directories(dir / name);
    cvn::drive::FleetTarget drive;
    drive.target.root = dir / name;
    options.drives.push_back(drive);
  }
  std::ostringstream out, err;
  std::vector<FleetResult> results;
  ASSERT_EQ(cvn::drive::assembleFleet(options, out, err, &results), 0) << err.str();
  ASSERT_EQ(results.size(), 3u);
  const std::string changer = readFile(writer.mark);
  ASSERT_FALSE(changer.empty()) << "no worker reached " << rel;
  bool refused = false;
  for (const FleetResult& result : results) {
    SCOPED_TRACE(result.drive.target.root + ": " + result.result + " " + result.why);
    const std::string laidOut = result.drive.target.root + "/" + rel;
    if (fs::exists(laidOut)) {
      EXPECT_EQ(readFile(laidOut), original);
    } else {
      EXPECT_NE(result.result, "FIT");
    }
    if (changer.rfind(result.drive.target.root + "/", 0) == 0) {
      EXPECT_EQ(result.result, "failed");
      EXPECT_NE(result.why.find("changed since the maker's folder was read"), std::string::npos);
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the drive that met the change: " << changer;
}

TEST(FleetRecord, ASerialLaidOutBeforeIsFound) {
  TempDir dir;
  const std::string record = dir / "made.jsonl";
  EXPECT_TRUE(cvn::drive::recordedBefore(record, "4C530001").empty());
  FleetResult made;
  made.drive.serial = "4C530001";
  made.drive.target.device = "/dev/sdb1";
  made.result = "FIT";
  FleetResult other = made;
  other.drive.serial = "4C5300011";  // a serial that holds the first one
  std::string why;
  ASSERT_TRUE(cvn::drive::appendRecord(record, {made, other}, &why)) << why;
  std::vector<std::string> found = cvn::drive::recordedBefore(record, "4C530001");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("\"device\": \"/dev/sdb1\""), std::string::npos);
  EXPECT_TRUE(cvn::drive::recordedBefore(record, "").empty()) << "a stick without a serial";
}

// Two runs appending at once: every line whole, none lost.
TEST(FleetRecord, ConcurrentRunsNeverInterleaveTheirLines) {
  TempDir dir;
  const std::string record = dir / "made.jsonl";
  constexpr int kRuns = 2, kAppends = 60;
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FleetResult result;
      result.drive.serial = "run" + std::to_string(run);
      // Lines longer than a pipe's atomic write, so only one write under
      // the lock keeps them whole.
      result.why = std::string(20000, static_cast<char>('a' + run));
      std::vector<FleetResult> results(3, result);
      std::string why;
      for (int i = 0; i < kAppends; ++i) {
        if (!cvn::drive::appendRecord(record, results, &why)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = linesOf(readFile(record));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRuns * kAppends * 3));
  for (const std::string& line : lines) {
    bool whole = line.rfind("{\"date\": ", 0) == 0 && line.back() == '}' &&
                 (line.find(std::string(20000, 'a')) != std::string::npos) !=
                     (line.find(std::string(20000, 'b')) != std::string::npos);
    ASSERT_TRUE(whole) << line.substr(0, 200);
  }
}

}  // namespace
