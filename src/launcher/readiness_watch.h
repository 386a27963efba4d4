// The readiness watch's decisions, kept apart from the check task so they can
// be read and tested on their own: when the watched application counts as
// come and gone (the stop rule), and what a check does at its end.
#pragma once

#include <cstdint>
#include <optional>

namespace cvn {

// The count the last check starts from and logs ("check count = 45"): one
// pause a second, 46 checks in all.
inline constexpr int32_t kLastCheckCount = 45;
// The check that puts the window back to the normal level.
inline constexpr int32_t kLowerWindowCheck = 2;

// The watch's three flags (_gp_bIsAppStartRun, _gp_bIsReadLauncherToCvnFlag,
// _gp_bIsCvnStartRun).
struct WatchFlags {
  bool appStartRun = false;
  bool readLauncherToCvnFlag = false;
  bool cvnStartRun = false;

  bool operator==(const WatchFlags&) const = default;
};

// What one check knows so far. The watched application's answer is always
// there; the hand-over flag and the main application are asked only when the
// rule gets to them, so both start unknown.
struct StopAnswers {
  bool watchedRunning = false;
  std::optional<bool> handOverFlagExists;
  std::optional<bool> cvnRunning;
};

enum class StopQuestion {
  None,          // decided
  HandOverFlag,  // does the hand-over flag exist?
  CvnRunning,    // does the main application run?
};

struct StopStep {
  // An answer the rule still needs: ask it, fill it in and evaluate again.
  StopQuestion needs = StopQuestion::None;
  // Valid once `needs` is None.
  bool stop = false;
  // The flags as this check leaves them (so far, while `needs` is not None).
  WatchFlags flags;
  // The hand-over flag was seen in this check: delete it, before asking
  // anything further.
  bool deleteHandOverFlag = false;
};

// The stop rule: has the watched application come and gone without handing
// over, or has the main application it handed over to come and gone?
StopStep evaluateStop(const WatchFlags& flags, const StopAnswers& answers);

enum class CheckOutcome {
  Ready,        // the ready flag is there: delete both flags, quit
  LowerAndArm,  // second check: normal window level, then the next check
  Arm,          // nothing yet: the next check
  GiveUp,       // limit reached or stop: delete both flags, quit
};

// `count` is the number of the current check (1 for the first).
CheckOutcome checkOutcome(bool readyFlagExists, int32_t count, bool stop);

}  // namespace cvn
