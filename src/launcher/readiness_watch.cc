// The readiness watch: one check a second on the watch's own serial queue
// until the main application writes the ready flag, the application we follow
// has come and gone, or 46 checks have passed. Every check ends by handing
// either the next check or the quit to the main queue, so only one check ever
// exists and the watch state needs no lock.
#include "launcher/readiness_watch.h"

#include <chrono>

#include "host/files.h"
#include "launcher/app_delegate.h"

namespace cvn {

StopStep evaluateStop(const WatchFlags& flags, const StopAnswers& answers) {
  StopStep step;
  step.flags = flags;
  // Not seen yet: this check may be the first sighting, but cannot be a stop.
  if (!step.flags.appStartRun) {
    step.flags.appStartRun = answers.watchedRunning;
    return step;
  }
  // Seen before and still there.
  if (answers.watchedRunning) return step;
  // Seen before and gone now. Without a hand-over this is the end; the flag is
  // looked at only until it has been seen once.
  if (!step.flags.readLauncherToCvnFlag) {
    if (!answers.handOverFlagExists) {
      step.needs = StopQuestion::HandOverFlag;
      return step;
    }
    if (*answers.handOverFlagExists) {
      step.flags.readLauncherToCvnFlag = true;
      step.deleteHandOverFlag = true;
    }
  }
  if (!step.flags.readLauncherToCvnFlag) {
    step.stop = true;
    return step;
  }
  // Handed over: follow the main application until it has come and gone.
  if (!answers.cvnRunning) {
    step.needs = StopQuestion::CvnRunning;
    return step;
  }
  if (!step.flags.cvnStartRun) {
    step.flags.cvnStartRun = *answers.cvnRunning;
    return step;
  }
  step.stop = !*answers.cvnRunning;
  return step;
}

CheckOutcome checkOutcome(bool readyFlagExists, int32_t count, bool stop) {
  if (readyFlagExists) return CheckOutcome::Ready;
  // The second check always goes on: the application cannot have been seen
  // come and gone any earlier.
  if (count == kLowerWindowCheck) return CheckOutcome::LowerAndArm;
  if (count <= kReadinessCheckLimit && !stop) return CheckOutcome::Arm;
  return CheckOutcome::GiveUp;
}

namespace {

using Queue = std::shared_ptr<host::SerialQueue>;

void nslog(AppDelegate& delegate, const std::string& text) { delegate.host().log->nslog(text); }

// Asks the stop rule's questions as it needs them and keeps its flags. The
// main application is looked for in the check's own snapshot.
bool stopConditionMet(AppDelegate& delegate, bool watchedRunning, const std::string& flagFile,
                      const std::vector<host::RunningApplication>& snapshot) {
  WatchFlags flags{delegate._gp_bIsAppStartRun, delegate._gp_bIsReadLauncherToCvnFlag,
                   delegate._gp_bIsCvnStartRun};
  StopAnswers answers{watchedRunning, std::nullopt, std::nullopt};
  for (;;) {
    // Carrying the flags forward means a later round never sees the
    // hand-over flag as new again.
    StopStep step = evaluateStop(flags, answers);
    flags = step.flags;
    if (step.deleteHandOverFlag) delegate.deleteCvnFlag(flagFile);
    if (step.needs == StopQuestion::HandOverFlag) {
      answers.handOverFlagExists = host::files::exists(flagFile);
    } else if (step.needs == StopQuestion::CvnRunning) {
      answers.cvnRunning = delegate.checkCvn2IsRunning(snapshot);
    } else {
      delegate._gp_bIsAppStartRun = flags.appStartRun;
      delegate._gp_bIsReadLauncherToCvnFlag = flags.readLauncherToCvnFlag;
      delegate._gp_bIsCvnStartRun = flags.cvnStartRun;
      return step.stop;
    }
  }
}

void quitThroughMainQueue(host::Dispatch* dispatch) {
  dispatch->asyncMain([dispatch] { dispatch->terminateAfterDelay0(); });
}

// One check. Runs on the watch's serial queue.
void readinessCheck(AppDelegate& delegate, const Queue& queue, const std::string& filePath,
                    const std::string& flagFile) {
  host::Host& host = delegate.host();
  // The window floats while the main application comes up; the change is
  // made on the main thread during this check's pause.
  if (delegate.count == 0) delegate.setMainWindowLevel(host::WindowLevel::Floating);
  host.clock->sleepFor(std::chrono::seconds(1));

  nslog(delegate, "check count = " + std::to_string(delegate.count) + "\n");
  ++delegate.count;
  nslog(delegate, "in checkCVNReady()->dispatch_async, filePath = " + filePath);

  // One snapshot answers both of the check's questions: between them only the
  // hand-over flag is looked at, which changes nothing about what runs.
  const auto snapshot = host.processes->runningApplications();
  bool watchedRunning = delegate._gp_bAppIsQuickHop ? delegate.checkQuickHopIsRunning(snapshot)
                                                     : delegate.checkCvn2IsRunning(snapshot);
  bool stop = stopConditionMet(delegate, watchedRunning, flagFile, snapshot);
  bool ready = host::files::exists(filePath);

  host::Dispatch* dispatch = host.dispatch;
  auto armNextCheck = [&] {
    AppDelegate* self = &delegate;
    dispatch->asyncMain(
        [self, queue, filePath, flagFile] { self->checkCVNReady(queue, filePath, flagFile); });
  };

  // Handing the next check or the quit to the main queue is the last thing a
  // check does: after it, nothing here touches the delegate or the host.
  switch (checkOutcome(ready, delegate.count, stop)) {
    case CheckOutcome::Ready:
      nslog(delegate, "fileExistsAtPath, path = " + filePath + "\n");
      delegate.deleteCvnFlag(filePath);
      delegate.deleteCvnFlag(flagFile);
      quitThroughMainQueue(dispatch);
      return;
    case CheckOutcome::LowerAndArm:
      delegate.setMainWindowLevel(host::WindowLevel::Normal);
      armNextCheck();
      return;
    case CheckOutcome::Arm:
      nslog(delegate, "filepath = " + filePath + " not existed.\n");
      armNextCheck();
      return;
    case CheckOutcome::GiveUp:
      nslog(delegate, "cannot get response from CVN, auto closed ");
      delegate.deleteCvnFlag(filePath);
      delegate.deleteCvnFlag(flagFile);
      quitThroughMainQueue(dispatch);
      return;
  }
}

}  // namespace

void AppDelegate::checkCVNReady(std::shared_ptr<host::SerialQueue> queue,
                                const std::string& filePath, const std::string& flagFile) {
  NSLog("in checkCVNReady(), filePath = " + filePath);
  host::SerialQueue& target = *queue;
  target.async([this, queue = std::move(queue), filePath, flagFile] {
    readinessCheck(*this, queue, filePath, flagFile);
  });
}

}  // namespace cvn
