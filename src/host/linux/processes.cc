#include "host/linux/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/bundle_layout.h"
#include "host/plist.h"
#include "host/scoped_fd.h"

namespace host {
namespace {

// The pids that /proc lists (numeric folder names), ascending.
std::vector<int32_t> listPids(const std::string& procRoot) {
  std::vector<int32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    long value = 0;
    bool numeric = true;
    for (const char* c = name; *c; ++c) {
      if (*c < '0' || *c > '9' || value > 0x7fffffff / 10) {
        numeric = false;
        break;
      }
      value = value * 10 + (*c - '0');
    }
    if (numeric && value > 0 && value <= 0x7fffffff) pids.push_back(static_cast<int32_t>(value));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Reads the start of a small /proc file into `buffer` (one read is what the
// kernel hands out whole for these files). The byte count, or -1.
ssize_t readProcFile(const char* path, char* buffer, size_t size) {
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::optional<std::string> readLink(const char* path) {
  char buffer[4096];
  ssize_t n = ::readlink(path, buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// "Key:\t<value>" at the start of a line; the value up to the line end.
std::optional<std::string_view> statusLine(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.remove_prefix(1);
      }
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether a file name is that of a dynamic loader, as programs name theirs
// in PT_INTERP (ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld.so.1,
// ld64.so.2, ld-musl-x86_64.so.1). A cheap test on the link's text alone,
// so the snapshot reads a command line only for such processes.
bool isLoaderName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto startsWith = [&](std::string_view head) { return name.substr(0, head.size()) == head; };
  return (startsWith("ld-") || startsWith("ld.so") || startsWith("ld64.so")) &&
         name.find(".so") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> programOfLoaderCommand(std::string_view cmdline) {
  std::vector<std::string_view> words;
  while (!cmdline.empty()) {
    size_t end = cmdline.find('\0');
    if (end == std::string_view::npos) break;  // cut short: the last word may be too
    words.push_back(cmdline.substr(0, end));
    cmdline.remove_prefix(end + 1);
  }
  // The loader's own options come before the program; those that take a
  // value take the next word. --list, --verify and the like run no program.
  static constexpr std::string_view kWithValue[] = {
      "--library-path",         "--inhibit-rpath",    "--audit", "--preload", "--argv0",
      "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  size_t at = 1;
  while (at < words.size() && words[at].substr(0, 2) == "--") {
    std::string_view option = words[at];
    if (option == "--inhibit-cache") {
      at += 1;
    } else if (std::find(std::begin(kWithValue), std::end(kWithValue), option) !=
               std::end(kWithValue)) {
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  if (at >= words.size() || words[at].find('/') == std::string_view::npos) return std::nullopt;
  return std::string(words[at]);
}

std::optional<StatFields> parseStat(std::string_view stat) {
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatFields fields;
  fields.comm = std::string(stat.substr(open + 1, close - open - 1));
  // ") S ..." : the state letter follows the blank after the name.
  if (close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  fields.state = stat[close + 2];
  // Field 22 is the 20th blank-separated field after the name; the state
  // letter is the first.
  size_t at = close + 2;
  for (int field = 1; field < 20 && at != std::string_view::npos; ++field) {
    at = stat.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at != std::string_view::npos) {
    uint64_t value = 0;
    size_t digits = 0;
    while (at < stat.size() && stat[at] >= '0' && stat[at] <= '9' && digits < 20) {
      value = value * 10 + static_cast<uint64_t>(stat[at++] - '0');
      ++digits;
    }
    if (digits > 0) fields.startTime = value;
  }
  return fields;
}

std::optional<StatusFields> parseStatus(std::string_view status) {
  auto state = statusLine(status, "State");
  auto uid = statusLine(status, "Uid");
  if (!state || state->empty() || !uid || uid->empty()) return std::nullopt;
  StatusFields fields;
  fields.state = state->front();
  unsigned long value = 0;
  size_t digits = 0;
  for (char c : *uid) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (++digits > 10) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  fields.realUid = value;
  return fields;
}

ProcProcesses::ProcProcesses(std::string procRoot) : procRoot_(std::move(procRoot)) {}

bool ProcProcesses::stillKnown(int32_t pid, const KnownApplication& known) {
  char path[512];
  char buffer[2048];
  // A zombie or a vanished process has no executable any more.
  struct stat executable;
  std::snprintf(path, sizeof path, "%s/%d/exe", procRoot_.c_str(), pid);
  if (::stat(path, &executable) != 0 || executable.st_dev != known.device ||
      executable.st_ino != known.inode) {
    return false;
  }
  std::snprintf(path, sizeof path, "%s/%d/stat", procRoot_.c_str(), pid);
  ssize_t n = readProcFile(path, buffer, sizeof buffer);
  if (n <= 0) return false;
  auto stat = parseStat(std::string_view(buffer, static_cast<size_t>(n)));
  return stat && stat->state != 'Z' && stat->startTime == known.startTime;
}

std::optional<std::string> ProcProcesses::programStartedBy(int32_t pid) {
  char path[512];
  char buffer[16384];
  std::snprintf(path, sizeof path, "%s/%d/cmdline", procRoot_.c_str(), pid);
  ssize_t n = readProcFile(path, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  auto program = programOfLoaderCommand(std::string_view(buffer, static_cast<size_t>(n)));
  if (!program || program->front() == '/') return program;
  // A path relative to where the loader was started: the process's folder,
  // unless it has moved since.
  std::snprintf(path, sizeof path, "%s/%d/cwd", procRoot_.c_str(), pid);
  auto folder = readLink(path);
  if (!folder) return std::nullopt;
  return std::filesystem::path(*folder + "/" + *program).lexically_normal().string();
}

std::optional<ProcProcesses::KnownApplication> ProcProcesses::identify(int32_t pid) {
  char path[512];
  char buffer[4096];
  std::snprintf(path, sizeof path, "%s/%d/status", procRoot_.c_str(), pid);
  ssize_t n = readProcFile(path, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;  // gone meanwhile
  auto status = parseStatus(std::string_view(buffer, static_cast<size_t>(n)));
  // Another user's processes are not this user's applications (as root their
  // executable links can be read); a zombie has ended.
  if (!status || status->realUid != ::getuid() || status->state == 'Z') return std::nullopt;
  KnownApplication known;
  struct stat executable;
  std::snprintf(path, sizeof path, "%s/%d/exe", procRoot_.c_str(), pid);
  if (::stat(path, &executable) != 0) return std::nullopt;
  known.device = executable.st_dev;
  known.inode = executable.st_ino;
  std::snprintf(path, sizeof path, "%s/%d/stat", procRoot_.c_str(), pid);
  n = readProcFile(path, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  auto stat = parseStat(std::string_view(buffer, static_cast<size_t>(n)));
  if (!stat || stat->state == 'Z') return std::nullopt;
  known.startTime = stat->startTime;
  return known;
}

std::vector<RunningApplication> ProcProcesses::runningApplications() {
  std::vector<RunningApplication> apps;
  std::lock_guard<std::mutex> lock(mutex_);
  // Each bundle's Info.plist is read once per snapshot, however many new
  // instances of it there are.
  std::unordered_map<std::string, std::optional<std::string>> identifiers;
  std::unordered_map<int32_t, KnownApplication> seen;
  char path[512];
  for (int32_t pid : listPids(procRoot_)) {
    // A process already known as an application stays what it was, wherever
    // its bundle has gone since.
    if (auto found = known_.find(pid); found != known_.end()) {
      if (stillKnown(pid, found->second)) {
        apps.push_back({found->second.identifier, pid});
        seen.insert(known_.extract(found));
        continue;
      }
    }
    // The executable link first: it alone rules out nearly every process
    // (kernel threads and zombies have none, another user's cannot be read
    // unless we are root); the status file is read only for programs inside
    // a bundle.
    std::snprintf(path, sizeof path, "%s/%d/exe", procRoot_.c_str(), pid);
    auto executable = readLink(path);
    if (!executable) continue;
    auto bundle = bundle_layout::bundleOfExecutable(*executable);
    // A program started through its loader (as from a drive without
    // execute bits) has the loader as its executable: the loader's command
    // line names the program.
    if (!bundle && isLoaderName(*executable)) {
      if (auto program = programStartedBy(pid))
        bundle = bundle_layout::bundleOfExecutable(*program);
    }
    if (!bundle) continue;
    auto known = identify(pid);
    if (!known) continue;
    auto identifier = identifiers.find(*bundle);
    if (identifier == identifiers.end()) {
      std::optional<std::string> value;
      if (auto info = plist::Document::readFile(bundle_layout::infoPlistPath(*bundle))) {
        value = info->textValue("CFBundleIdentifier");
      }
      identifier = identifiers.emplace(*bundle, std::move(value)).first;
    }
    known->identifier = identifier->second;
    apps.push_back({known->identifier, pid});
    seen.emplace(pid, std::move(*known));
  }
  // Processes that have ended are forgotten.
  known_ = std::move(seen);
  return apps;
}

std::vector<RunningApplication> ProcProcesses::runningApplicationsWithBundleIdentifier(
    const std::string& bundleIdentifier) {
  std::vector<RunningApplication> matching;
  for (auto& app : runningApplications()) {
    if (app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier) {
      matching.push_back(std::move(app));
    }
  }
  return matching;
}

bool ProcProcesses::forceTerminate(int32_t pid) { return kill(pid, SIGKILL, nullptr) == 0; }

std::vector<ProcessEntry> ProcProcesses::processTable() {
  std::vector<ProcessEntry> table;
  const unsigned long uid = ::getuid();
  char path[512];
  char buffer[4096];
  std::vector<int32_t> pids = listPids(procRoot_);
  table.reserve(pids.size());
  for (int32_t pid : pids) {
    // Another user's process is neither ours to end nor in our way: only
    // the user's own (same real uid) are listed.
    std::snprintf(path, sizeof path, "%s/%d/status", procRoot_.c_str(), pid);
    ssize_t statusBytes = readProcFile(path, buffer, sizeof buffer);
    if (statusBytes <= 0) continue;
    auto status = parseStatus(std::string_view(buffer, static_cast<size_t>(statusBytes)));
    if (!status || status->realUid != uid) continue;
    std::snprintf(path, sizeof path, "%s/%d/stat", procRoot_.c_str(), pid);
    ssize_t n = readProcFile(path, buffer, sizeof buffer);
    if (n <= 0) continue;
    auto stat = parseStat(std::string_view(buffer, static_cast<size_t>(n)));
    // A zombie has ended and only waits for its parent to collect it; were
    // it listed, a loop that kills a name until none is left would never end.
    if (!stat || stat->state == 'Z') continue;
    table.push_back({pid, std::move(stat->comm)});
  }
  return table;
}

int ProcProcesses::kill(int32_t pid, int signal, int* error) {
  // kill(0, ...) and kill(-n, ...) reach whole process groups and kill(-1, ...)
  // every process the user may signal: never what ending one process means.
  if (pid <= 0) {
    if (error) *error = EINVAL;
    return -1;
  }
  if (::kill(pid, signal) == 0) return 0;
  if (error) *error = errno;
  return -1;
}

}  // namespace host
