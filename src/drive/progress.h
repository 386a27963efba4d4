// Progress of a long copy or read-back, shown on a terminal only: nothing for
// the first moment (a quick run prints no line), then "<what>: done of
// total" rewritten in place a few times a second, and a last line at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace cvn::drive {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `terminal`: where to show it, or null for nowhere (not a terminal).
  Progress(std::ostream* terminal, std::string what, uint64_t total, Clock clock = {});
  ~Progress();

  void add(uint64_t bytes);
  // Ends the line if one was shown.
  void finish();

  // "1.5 MB" and the like.
  static std::string size(uint64_t bytes);

 private:
  void show();

  std::ostream* terminal_;
  std::string what_;
  uint64_t total_;
  uint64_t done_ = 0;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_;
  bool shown_ = false;
  bool finished_ = false;
};

}  // namespace cvn::drive
