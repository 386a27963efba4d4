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
#include <memory>
#include <unordered_map>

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

}  // namespace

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
