// The readiness watch: one check a second on the watch's own serial queue
// until the main application writes the ready flag, the application we follow
// has come and gone, or 46 checks have passed. Every check ends by handing
// either the next check or the quit to the main queue, so only one check ever
// exists and the watch state needs no lock.
#include "launcher/readiness_watch.h"

#include <chrono>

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
  if (count <= kLastCheckCount && !stop) return CheckOutcome::Arm;
  return CheckOutcome::GiveUp;
}

bool AppDelegate::stopConditionMet(bool watchedRunning, const std::string& flagFile,
                                   const std::vector<host::RunningApplication>& snapshot) {
  WatchFlags flags{_gp_bIsAppStartRun, _gp_bIsReadLauncherToCvnFlag, _gp_bIsCvnStartRun};
  StopAnswers answers{watchedRunning, std::nullopt, std::nullopt};
  for (;;) {
    // Carrying the flags forward means a later round never sees the
    // hand-over flag as new again.
    StopStep step = evaluateStop(flags, answers);
    flags = step.flags;
    if (step.deleteHandOverFlag) deleteCvnFlag(flagFile);
    if (step.needs == StopQuestion::HandOverFlag) {
      answers.handOverFlagExists = host_.files->exists(flagFile);
    } else if (step.needs == StopQuestion::CvnRunning) {
      answers.cvnRunning = checkCvn2IsRunning(snapshot);
    } else {
      _gp_bIsAppStartRun = flags.appStartRun;
      _gp_bIsReadLauncherToCvnFlag = flags.readLauncherToCvnFlag;
      _gp_bIsCvnStartRun = flags.cvnStartRun;
      return step.stop;
    }
  }
}

void AppDelegate::readinessCheck(const std::shared_ptr<host::SerialQueue>& queue,
                                 const std::string& filePath, const std::string& flagFile) {
  // The window floats while the main application comes up; the change is
  // made on the main thread during this check's pause.
  if (count == 0) setMainWindowLevel(host::WindowLevel::Floating);
  host_.clock->sleepFor(std::chrono::seconds(1));

  NSLog("check count = " + std::to_string(count) + "\n");
  ++count;
  NSLog("in checkCVNReady()->dispatch_async, filePath = " + filePath);

  // One snapshot answers both of the check's questions: between them only the
  // hand-over flag is looked at, which changes nothing about what runs.
  const auto snapshot = host_.processes->runningApplications();
  bool watchedRunning =
      _gp_bAppIsQuickHop ? checkQuickHopIsRunning(snapshot) : checkCvn2IsRunning(snapshot);
  bool stop = stopConditionMet(watchedRunning, flagFile, snapshot);
  bool ready = host_.files->exists(filePath);

  auto armNextCheck = [&] {
    host_.dispatch->asyncMain(
        [this, queue, filePath, flagFile] { checkCVNReady(queue, filePath, flagFile); });
  };

  // Handing the next check or the quit to the main queue is the last thing a
  // check does: after it, nothing here touches the delegate or the host.
  switch (checkOutcome(ready, count, stop)) {
    case CheckOutcome::Ready:
      NSLog("fileExistsAtPath, path = " + filePath + "\n");
      deleteCvnFlag(filePath);
      deleteCvnFlag(flagFile);
      quitThroughMainQueue();
      return;
    case CheckOutcome::LowerAndArm:
      setMainWindowLevel(host::WindowLevel::Normal);
      armNextCheck();
      return;
    case CheckOutcome::Arm:
      NSLog("filepath = " + filePath + " not existed.\n");
      armNextCheck();
      return;
    case CheckOutcome::GiveUp:
      NSLog("cannot get response from CVN, auto closed ");
      deleteCvnFlag(filePath);
      deleteCvnFlag(flagFile);
      quitThroughMainQueue();
      return;
  }
}

void AppDelegate::checkCVNReady(std::shared_ptr<host::SerialQueue> queue,
                                const std::string& filePath, const std::string& flagFile) {
  NSLog("in checkCVNReady(), filePath = " + filePath);
  host::SerialQueue& target = *queue;
  target.async([this, queue = std::move(queue), filePath, flagFile] {
    readinessCheck(queue, filePath, flagFile);
  });
}

}  // namespace cvn
