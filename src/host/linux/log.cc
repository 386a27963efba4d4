/*
 * Builds time-stamped log lines and writes them straight to file descriptors, past stdio's
 * buffers. A system-log line is put together in full from the cached process and thread numbers,
 * then joins plain output at one locked write step, which keeps a flag per stream for a reader
 * that has gone. A handler run in a forked child clears the cached numbers.
 */
#include "host/linux/log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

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
    // Other failures drop the rest of the bytes but still return true, so the stream is tried
    // again at the next write.
    if (n <= 0) return true;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The process and thread numbers of every line, asked of the kernel once
// per process and thread rather than twice a line; a forked child asks again.
std::atomic<long> gProcessId{0};
thread_local long tThreadId = 0;

// Runs in the child after a fork, where the forking thread is the one left, so clearing its own
// tThreadId is enough.
void forgetIds() {
  gProcessId.store(0, std::memory_order_relaxed);
  tThreadId = 0;
}

// 0 means not asked yet. Two threads may both ask, but they store the same number, so relaxed
// order will do.
long processId() {
  long pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<long>(::getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

long threadId() {
  if (tThreadId == 0) tThreadId = static_cast<long>(::syscall(SYS_gettid));
  return tThreadId;
}

// `value` (0 or more) in at least `width` digits, zeros in front.
void appendNumber(std::string& line, long value, int width) {
  char digits[24];
  int n = 0;
  // Digits come out last first, and the loop runs once even for 0. Value 7 in width 3 gives one
  // digit, two zeros of padding, then "007".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < static_cast<int>(sizeof digits));
  for (int pad = n; pad < width; ++pad) line += '0';
  while (n > 0) line += digits[--n];
}

}  // namespace

std::string formatLogLine(std::string_view processName, long pid, long tid, std::string_view text) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm local;
  ::localtime_r(&tv.tv_sec, &local);
  std::string line;
  line.reserve(48 + processName.size() + text.size());
  const long year = local.tm_year + 1900L;
  if (year < 0) line += '-';
  // The sign takes one of the four places: year -5 becomes "-005".
  appendNumber(line, year < 0 ? -year : year, year < 0 ? 3 : 4);  // as printf's %04d
  const std::pair<char, long> fields[] = {{'-', local.tm_mon + 1},
                                          {'-', local.tm_mday},
                                          {' ', local.tm_hour},
                                          {':', local.tm_min},
                                          {':', local.tm_sec}};
  for (const auto& [separator, value] : fields) {
    line += separator;
    appendNumber(line, value, 2);
  }
  line += '.';
  appendNumber(line, static_cast<long>(tv.tv_usec / 1000), 3);
  line += ' ';
  line += processName;
  line += '[';
  line += std::to_string(pid);
  line += ':';
  line += std::to_string(tid);
  line += "] ";
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

StdioLog::StdioLog(std::string processName) : name_(std::move(processName)) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &forgetIds); });
}

void StdioLog::nslog(std::string_view text) {
  std::string line = formatLogLine(name_, processId(), threadId(), text);
  write(STDERR_FILENO, line);
}

void StdioLog::out(std::string_view bytes) { write(STDOUT_FILENO, bytes); }

void StdioLog::err(std::string_view bytes) { write(STDERR_FILENO, bytes); }

void StdioLog::write(int fd, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Text still held in stdio's buffer goes out first, so it keeps its place before these bytes.
  std::fflush(stdout);
  bool& gone = fd == STDOUT_FILENO ? outGone_ : errGone_;
  if (!gone && !writeAll(fd, bytes)) gone = true;
}

}  // namespace host
