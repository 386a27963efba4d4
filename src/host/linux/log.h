#pragma once

#include <mutex>
#include <string>

#include "host/host.h"

namespace host {

// The system log is standard error here:
//   YYYY-MM-DD HH:MM:SS.mmm <name>[<pid>:<tid>] <text>
// Every write goes out at once, under one lock, so lines from several
// threads never mix and a reader sees the order they were written in.
// A stream whose reader has gone (EPIPE: `Start | head -1`, a closed
// terminal) is written to no more; the other one goes on. The process must
// ignore SIGPIPE for that (makeLinuxHost does), else the first such write
// ends it.
class StdioLog : public Log {
 public:
  explicit StdioLog(std::string processName);
  void nslog(std::string_view text) override;
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;

 private:
  void write(int fd, std::string_view bytes);

  std::mutex mutex_;
  std::string name_;
  bool outGone_ = false;  // under mutex_
  bool errGone_ = false;
};

// The layout of one system-log line (exposed for tests).
std::string formatLogLine(std::string_view processName, long pid, long tid, std::string_view text);

}  // namespace host
