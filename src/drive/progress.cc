/*
 * Counts bytes and redraws one terminal line as they grow. add sums them and asks the clock
 * whether a redraw is due; finish, which the destructor also calls, draws the last figures and
 * ends the line, but only if one was shown. With a null terminal the bytes are counted and nothing
 * is printed.
 */
#include "drive/progress.h"

#include <cstdio>

namespace cvn::drive {
namespace {

constexpr auto kQuiet = std::chrono::seconds(1);         // a moment: no line at all
constexpr auto kEvery = std::chrono::milliseconds(200);  // then this often at most

}  // namespace

Progress::Progress(std::ostream* terminal, std::string what, uint64_t total, Clock clock)
    : terminal_(terminal), what_(std::move(what)), total_(total), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  start_ = clock_();
}

Progress::~Progress() { finish(); }

std::string Progress::size(uint64_t bytes) {
  char text[32];
  if (bytes < 1000ull * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else if (bytes < 1000ull * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  }
  return text;
}

// The trailing blanks wipe what a longer text left behind, as when "999.9 kB" becomes "1.0 MB".
void Progress::show() {
  *terminal_ << "\r" << what_ << ": " << size(done_) << " of " << size(total_) << "   "
             << std::flush;
  shown_ = true;
}

void Progress::add(uint64_t bytes) {
  done_ += bytes;
  if (!terminal_ || finished_) return;
  auto now = clock_();
  if (now - start_ < kQuiet) return;
  // lastShown_ means nothing until the first show.
  if (shown_ && now - lastShown_ < kEvery) return;
  lastShown_ = now;
  show();
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  if (!shown_) return;
  show();
  *terminal_ << "\n" << std::flush;
}

}  // namespace cvn::drive
