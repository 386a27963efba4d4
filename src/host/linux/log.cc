#include "host/linux/log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace host {
namespace {

// false when the stream's reader has gone (EPIPE): nothing written to it
// later could reach anyone.
bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return false;
    if (n <= 0) return true;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string formatLogLine(std::string_view processName, long pid, long tid, std::string_view text) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm local;
  ::localtime_r(&tv.tv_sec, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  std::string line(stamp);
  line += processName;
  line += "[" + std::to_string(pid) + ":" + std::to_string(tid) + "] ";
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

StdioLog::StdioLog(std::string processName) : name_(std::move(processName)) {}

void StdioLog::nslog(std::string_view text) {
  std::string line = formatLogLine(name_, static_cast<long>(::getpid()),
                                   static_cast<long>(::syscall(SYS_gettid)), text);
  write(STDERR_FILENO, line);
}

void StdioLog::out(std::string_view bytes) { write(STDOUT_FILENO, bytes); }

void StdioLog::err(std::string_view bytes) { write(STDERR_FILENO, bytes); }

void StdioLog::write(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fflush(stdout);
  bool& gone = fd == STDOUT_FILENO ? outGone_ : errGone_;
  if (!gone && !writeAll(fd, bytes)) gone = true;
}

}  // namespace host
