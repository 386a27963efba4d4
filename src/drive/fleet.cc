/*
 * Lays out several drives at the same time, one forked worker process per drive, and reports the
 * outcome as a table and as lines appended to a record file. The maker's folder is planned once
 * before the forks. The parent then reads the workers' pipes together until they close, waits for
 * the processes, and judges a drive by its worker's exit status and last output. Workers, start
 * flags, labels and results share the drive's index in the options, so they must stay in step.
 * Earlier records are found by searching for the exact text that the record writer produces.
 */
#include "drive/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "drive/check.h"
#include "drive/digest.h"
#include "drive/list.h"
#include "drive/manifest.h"
#include "drive/progress.h"
#include "drive/report.h"
#include "host/beneath.h"
#include "host/bundle_layout.h"
#include "host/disk_list.h"
#include "host/files.h"
#include "host/plist.h"
#include "host/scoped_fd.h"

namespace fs = std::filesystem;

namespace cvn::drive {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An output stream onto a descriptor (a worker's pipe), written through at
// every flush.
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~FdBuffer() override { sync(); }

 protected:
  // Called when the buffer is full. sync() empties it first, so there is room to store `c`; an
  // end-of-file argument asks for the flush alone.
  int overflow(int c) override {
    if (sync() != 0) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* at = pbase();
    // A pipe may take only part of the text, so writing goes on from where the last write stopped.
    while (at < pptr()) {
      ssize_t n = ::write(fd_, at, static_cast<size_t>(pptr() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader went away: what is left is dropped
      at += n;
    }
    // Emptied even when the write failed: the stream stays usable and later output finds room.
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  int fd_;
  char buffer_[4096];
};

// One drive's worker, seen from the parent.
struct Worker {
  pid_t pid = -1;
  host::ScopedFd out;
  host::ScopedFd err;
  std::string outText;
  std::string errText;
  std::string line;  // what it last said, for its progress line
  SteadyClock::time_point start;
  SteadyClock::time_point end;
  // The raw value from waitpid, not an exit code; it has to be read with WIFEXITED, WIFSIGNALED
  // and the like.
  int status = -1;
};

// The last line (up to a line end or carriage return) of `text` that holds
// more than blanks, without its leading and trailing blanks.
std::string lastLine(const std::string& text) {
  // Searches backwards, a piece at a time. For "10%\r20% \n" the piece after the line end is
  // empty, so the next one, "20%", is returned. Carriage returns count as line ends because
  // progress text is redrawn with them.
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.find_last_of("\r\n", end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string piece = text.substr(start, end - start);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    size_t first = piece.find_first_not_of(' ');
    piece.erase(0, first == std::string::npos ? piece.size() : first);
    if (!piece.empty()) return piece;
    // The beginning of the text has been reached; going on would make start - 1 wrap round.
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

// Starts the worker that lays out one drive. In the child: assemble with its
// output on two pipes, then _exit with its status (no handler of the parent's
// runs there).
bool startWorker(const AssembleOptions& options, bool showProgress, Worker* worker,
                 std::string* why) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of any program a worker executes. An inherited write end
  // would hold the pipe open after the worker had ended.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    *why = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  // Text still buffered at the fork would be copied into the child and could come out twice.
  std::cout.flush();
  std::cerr.flush();
  worker->start = SteadyClock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    ::close(out[0]);
    ::close(err[0]);
    int status = 1;
    {
      // This inner block ends before _exit, which runs no destructors, so the streams and their
      // buffers are finished while the pipes are still in use.
      FdBuffer outBuffer(out[1]), errBuffer(err[1]);
      std::ostream outStream(&outBuffer), errStream(&errBuffer);
      // The copied options still point to the parent's plan. That works because fork gives the
      // child its own copy of the memory at the same address.
      AssembleOptions mine = options;
      mine.showProgress = showProgress;
      Report report;
      try {
        status = assembleDrive(mine, outStream, errStream, report);
      } catch (const std::exception& e) {
        // The same prefix that resultOf strips when it turns the last error line into the reason.
        errStream << "cvn-drive assemble: " << e.what() << "\n";
        status = 1;
      }
      // Written after everything else on the output pipe, since resultOf looks at the last line
      // there to tell UNFIT from a run that broke off.
      if (!report.findings().empty()) outStream << report.toTable();
      outStream.flush();
      errStream.flush();
    }
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the write ends are closed by now. While it held one, read would never
  // report end of file and the loop in assembleFleet would not finish.
  worker->pid = pid;
  worker->out.reset(out[0]);
  worker->err.reset(err[0]);
  return true;
}

// Redraws one line a drive in place.
class Lines {
 public:
  Lines(std::ostream* terminal, std::vector<std::string> labels)
      : terminal_(terminal), labels_(std::move(labels)), texts_(labels_.size()) {
    if (!terminal_) return;
    // One line per drive, leaving the cursor just below the block. set() counts upwards from that
    // place, so nothing else may print to the terminal while the lines are in use.
    for (const std::string& label : labels_) *terminal_ << label << "\n";
    terminal_->flush();
  }
  void set(size_t i, const std::string& text) {
    if (!terminal_ || texts_[i] == text) return;
    // The distance up is the number of labels less the index: with three drives, drive 0 is three
    // lines up and drive 2 one line up. The old text is erased before the new one is drawn, so a
    // shorter text leaves no remains.
    texts_[i] = text;
    // Up to the drive's line, rewrite it, back down.
    size_t up = labels_.size() - i;
    *terminal_ << "\x1b[" << up << "A\r\x1b[K" << labels_[i] << "  " << text << "\x1b[" << up
               << "B\r" << std::flush;
  }

 private:
  std::ostream* terminal_;
  std::vector<std::string> labels_;
  std::vector<std::string> texts_;
};

std::string signalName(int signal) {
  // Gives the name without its prefix, "KILL" for SIGKILL, or null for a number it does not know,
  // which is then shown as digits.
  const char* name = ::sigabbrev_np(signal);
  return name ? std::string("SIG") + name : std::to_string(signal);
}

// What the drive holds after its worker: the manifest (its own hash, the
// bytes it records) and the launcher's version.
void readDrive(FleetResult& result) {
  host::ScopedFd root(
      ::open(result.drive.target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  // Nothing here changes the verdict: whatever cannot be read leaves its field empty or zero.
  if (!root.valid()) return;
  std::string why;
  std::optional<std::string> text =
      host::beneath::readRegularFile(root.get(), kManifestName, 64u << 20, &why);
  if (text) {
    // Hashes the bytes exactly as read, before parsing, so a manifest that does not parse still
    // gets its hash recorded.
    Sha256 hash;
    hash.update(text->data(), text->size());
    result.manifestSha256 = hash.hexDigest();
    if (std::optional<Manifest> manifest = parseManifest(*text)) {
      // Entries that record no size count as 0.
      for (const auto& [rel, entry] : manifest->entries) result.bytes += entry.size.value_or(0);
    }
  }
  std::string bundle = result.drive.target.root + "/Start.app";
  if (auto info = host::plist::Document::readFile(host::bundle_layout::infoPlistPath(bundle))) {
    result.launcherVersion = info->stringValue("CFBundleShortVersionString").value_or("");
  }
}

FleetResult resultOf(const FleetTarget& drive, Worker& worker) {
  FleetResult result;
  result.drive = drive;
  result.seconds = std::chrono::duration<double>(worker.end - worker.start).count();
  result.output = worker.outText + worker.errText;
  // The worker has been waited for by now, so the drive is read in the state it was left in.
  readDrive(result);
  const std::string prefix = "cvn-drive assemble: ";
  std::string failure = lastLine(worker.errText);
  if (failure.rfind(prefix, 0) == 0) failure = failure.substr(prefix.size());
  // A signal is tested first, because a killed worker has no exit status. Exit status 0 means FIT;
  // for others the output decides between a drive found UNFIT and a run that failed.
  if (WIFSIGNALED(worker.status)) {
    result.result = "failed";
    result.why = "its worker ended by " + signalName(WTERMSIG(worker.status));
  } else if (WIFEXITED(worker.status) && WEXITSTATUS(worker.status) == 0) {
    result.result = "FIT";
  } else {
    std::string last = lastLine(worker.outText);
    // The final check ran: its last line says how many problems.
    if (last.rfind("UNFIT: ", 0) == 0) {
      result.result = "UNFIT";
      // Drops the 7 characters of "UNFIT: ", so "UNFIT: 3 problems" leaves "3 problems".
      result.why = last.substr(7);
    } else {
      result.result = "failed";
      // The worker's last error line explains more than a number, so the exit status is used only
      // when there is no such line.
      result.why =
          !failure.empty() ? failure : "exit status " + std::to_string(WEXITSTATUS(worker.status));
    }
  }
  return result;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  struct tm utc;
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", value);
  return text;
}

}  // namespace

std::string serialOf(const std::string& device, const std::string& sysRoot) {
  struct stat st;
  // stat follows links, so a link to a block device works as well as the device node. Anything
  // else gives an empty serial.
  if (device.empty() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  host::Paths paths;
  paths.sysRoot = sysRoot;
  for (const host::DiskEntry& disk : host::listDisks(paths)) {
    for (const host::DiskPartition& volume : disk.volumes) {
      // Compared by device number, not by name, since one device can have several names. The
      // serial belongs to the whole disk, so its partitions share it.
      if (volume.major == ::major(st.st_rdev) && volume.minor == ::minor(st.st_rdev)) {
        return disk.serial;
      }
    }
  }
  return {};
}

std::vector<FleetTarget> allUsbTargets(const std::string& sysRoot,
                                       std::vector<std::string>* skipped) {
  std::vector<FleetTarget> targets;
  ListOptions options;
  options.sysRoot = sysRoot;
  for (const ListedDisk& disk : listDrives(options)) {
    for (const ListedVolume& volume : disk.volumes) {
      // An unmounted volume is passed over without a line in `skipped`; one mounted in several
      // places is represented by its first mount point.
      if (volume.mountPoints.empty()) continue;
      const std::string& root = volume.mountPoints.front();
      // A stick as it comes (nothing on it but what formatting leaves), or
      // one of ours; never one that holds the maker's or a user's files.
      bool empty = true;
      std::error_code ec;
      for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name != "lost+found" && name != "System Volume Information") empty = false;
      }
      // Checked before `empty` is used: a listing that broke off could make a drive with files
      // look empty.
      if (ec) {
        skipped->push_back(root + " (" + volume.device + "): cannot be read: " + ec.message());
        continue;
      }
      // An empty drive passes whatever its layout says; one with files passes only if a layout was
      // recognised on it.
      if (!empty && volume.layout.empty()) {
        std::string line = root;
        line.append(" (").append(volume.device);
        if (volume.manifestDistrust.empty()) {
          line.append("): holds files and no layout of ours; --to ");
        } else {
          line.append("): holds files and a manifest not believed (")
              .append(volume.manifestDistrust)
              .append("); --to ");
        }
        line.append(root).append(" lays it out");
        skipped->push_back(std::move(line));
        continue;
      }
      FleetTarget target;
      target.target.root = root;
      target.target.device = volume.device;
      target.serial = disk.serial;
      targets.push_back(std::move(target));
    }
  }
  return targets;
}

int assembleFleet(const FleetOptions& options, std::ostream& out, std::ostream& err,
                  std::vector<FleetResult>* fleetResults) {
  // The maker's folder is walked, checked and read once, here: every worker
  // is forked with this plan and lays out the same bytes, and a file that
  // cannot be read stops the run before any drive is touched.
  MakerPlan plan;
  // A status other than 0 is returned before any fork, with `fleetResults` left untouched.
  if (int status = planMakerFolder(options.assemble.from, true, out, err, &plan); status != 0) {
    return status;
  }
  std::vector<Worker> workers(options.drives.size());
  std::vector<std::string> labels;
  for (const FleetTarget& drive : options.drives) {
    labels.push_back(drive.target.root +
                     (drive.target.device.empty() ? "" : " (" + drive.target.device + ")"));
  }
  std::vector<FleetResult> results(options.drives.size());
  // Tells which entries have a real process behind them; the reading and waiting below depend on
  // it.
  std::vector<bool> started(options.drives.size(), false);
  for (size_t i = 0; i < options.drives.size(); ++i) {
    AssembleOptions assemble = options.assemble;
    assemble.to = options.drives[i].target.root;
    assemble.plan = &plan;
    std::string why;
    if (!startWorker(assemble, options.terminal, &workers[i], &why)) {
      err << "cvn-drive assemble: cannot start the worker for " << labels[i] << ": " << why << "\n";
      results[i].drive = options.drives[i];
      results[i].result = "failed";
      results[i].why = "cannot start its worker: " + why;
      // One worker that cannot start does not stop the rest: its result is filled in here and the
      // next drive gets its turn.
      continue;
    }
    started[i] = true;
  }
  Lines lines(options.terminal ? &out : nullptr, labels);
  for (size_t i = 0; i < workers.size(); ++i) {
    if (!started[i]) lines.set(i, "failed: " + results[i].why);
  }

  // Read what every worker says until each has closed both pipes.
  for (;;) {
    // Built anew each round, so a pipe closed in the last round is no longer polled. Both pipes of
    // a worker are watched together because a worker blocks once either one is full and nobody
    // reads it.
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, bool>> owners;  // worker, standard error
    for (size_t i = 0; i < workers.size(); ++i) {
      if (workers[i].out.valid()) {
        fds.push_back({workers[i].out.get(), POLLIN, 0});
        owners.push_back({i, false});
      }
      if (workers[i].err.valid()) {
        fds.push_back({workers[i].err.get(), POLLIN, 0});
        owners.push_back({i, true});
      }
    }
    if (fds.empty()) break;
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      // Hang-ups and errors count too, not only data: the read that follows then returns 0 or
      // fails, and the pipe is closed.
      if (!fds[k].revents) continue;
      auto [i, isErr] = owners[k];
      Worker& worker = workers[i];
      char buffer[8192];
      ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (isErr ? worker.err : worker.out).reset();
        continue;
      }
      (isErr ? worker.errText : worker.outText).append(buffer, static_cast<size_t>(n));
      // The line may still be incomplete; it is drawn again as more of it arrives.
      std::string said = lastLine(isErr ? worker.errText : worker.outText);
      if (!said.empty()) lines.set(i, said);
    }
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    // A worker that never started still has pid -1, and waitpid(-1) would reap some other drive's
    // worker and lose its status.
    if (!started[i]) continue;
    int status = 0;
    while (::waitpid(workers[i].pid, &status, 0) < 0 && errno == EINTR) {
    }
    workers[i].status = status;
    workers[i].end = SteadyClock::now();
    results[i] = resultOf(options.drives[i], workers[i]);
    lines.set(i, results[i].result + (results[i].why.empty() ? "" : ": " + results[i].why));
  }
  *fleetResults = std::move(results);
  // 0 says that the plan succeeded, not that the drives are fit; the caller has to look at the
  // results for that.
  return 0;
}

std::string fleetTable(const std::vector<FleetResult>& results) {
  std::vector<std::vector<std::string>> rows{
      {"drive", "device", "serial", "result", "bytes", "time"}};
  for (const FleetResult& r : results) {
    rows.push_back({r.drive.target.root,
                    r.drive.target.device.empty() ? "-" : r.drive.target.device,
                    r.drive.serial.empty() ? "-" : r.drive.serial,
                    r.result + (r.why.empty() ? "" : ": " + r.why), std::to_string(r.bytes),
                    seconds(r.seconds)});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    // The result column (with its why) is not padded past the others: it is
    // moved to the end.
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::ostringstream text;
  for (const auto& row : rows) {
    // Column 3, the result, is left out here and printed last, so a long reason does not push
    // other columns apart. Two blanks separate columns: in a column 6 wide, "-" is followed by 7
    // blanks.
    for (size_t c : {0u, 1u, 2u, 4u, 5u}) {
      text << row[c] << std::string(widths[c] - row[c].size() + 2, ' ');
    }
    text << row[3] << "\n";
  }
  size_t fit = 0;
  for (const FleetResult& r : results) fit += r.result == "FIT";
  text << fit << " of " << results.size() << " drives FIT\n";
  return text.str();
}

std::string recordLine(const FleetResult& result, const std::string& date) {
  // recordedBefore searches for the serial with this spacing and the comma after it. Changing
  // either here would hide lines already written, so the two must change together.
  return "{\"date\": " + jsonString(date) + ", \"serial\": " + jsonString(result.drive.serial) +
         ", \"device\": " + jsonString(result.drive.target.device) +
         ", \"drive\": " + jsonString(result.drive.target.root) +
         ", \"launcherVersion\": " + jsonString(result.launcherVersion) +
         ", \"manifestSha256\": " + jsonString(result.manifestSha256) +
         ", \"result\": " + jsonString(result.result) + ", \"why\": " + jsonString(result.why) +
         "}";
}

bool appendRecord(const std::string& path, const std::vector<FleetResult>& results,
                  std::string* why) {
  // Taken once, so the drives of one run share the same date.
  std::string date = utcNow();
  std::string text;
  for (const FleetResult& result : results) text += recordLine(result, date) + "\n";
  host::ScopedFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  // Turns away devices and pipes that did open for writing; a symbolic link as the last path
  // component is already refused by O_NOFOLLOW.
  if (!S_ISREG(st.st_mode)) {
    *why = "not a plain file";
    return false;
  }
  // One write under the lock: a reader or another run sees all of these
  // lines or none, never a part of one.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      *why = std::strerror(errno);
      return false;
    }
  }
  size_t done = 0;
  // Usually one pass; a short write continues with the rest while the lock is still held. The lock
  // goes when the descriptor is closed on return.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Success is reported only after the lines have been flushed to storage, not merely handed to
  // the kernel.
  if (::fsync(fd.get()) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> recordedBefore(const std::string& path, const std::string& serial) {
  std::vector<std::string> found;
  // Drives without a serial are recorded with an empty one, so searching for it would match
  // unrelated drives.
  if (serial.empty()) return found;
  std::string why;
  std::optional<std::string> text = host::files::readRegularFile(path, 256u << 20, &why);
  // A record file that is missing or cannot be read counts as no earlier records, and the reason
  // is not passed on.
  if (!text) return found;
  // The quotes and comma make the match exact: "AB1" does not find a record of "AB12".
  const std::string needle = "\"serial\": " + jsonString(serial) + ",";
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace cvn::drive
