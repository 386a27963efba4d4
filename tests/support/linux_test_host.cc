/*
 * Runs helper programs as real child processes and puts together a Host from Linux services and
 * test doubles. Children keeps the pid of each process until it is reaped, and kills what is left
 * at the end. TrackingDispatch keeps the queues it hands out so that drain can wait for them.
 * TestHost makes its folders, then builds the services and stores plain pointers to them in
 * `host`, which owns none of them.
 */
#include "support/linux_test_host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace testing_support {

bool isRunning(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // pid (command name) state ...: the name may hold blanks and parentheses.
  size_t close = stat.rfind(')');
  // For "42 (a) b) S 1" the last ")" is the one before the state, which follows after one blank.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Pids already reaped are off the list; the system may have given such a number to another
// process.
Children::~Children() {
  for (pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

pid_t Children::start(const std::string& program, std::vector<std::string> arguments) {
  // Numbered, so that a later start does not take an earlier child's file for its own.
  std::string pidFile = dir_ / ("pid-" + std::to_string(++started_));
  arguments.insert(arguments.begin(), "--fake-pid_file=" + pidFile);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  // Listed before the wait, so a child that never writes its file is still killed at the end.
  pids_.push_back(pid);
  if (!waitFor([&] { return fs::exists(pidFile); })) return -1;
  return pid;
}

bool Children::owns(pid_t pid) const {
  return std::find(pids_.begin(), pids_.end(), pid) != pids_.end();
}

int Children::reap(pid_t pid) {
  int status = -1;
  // WNOHANG makes waitpid return 0 while the child runs, so the wait can time out; such a child
  // stays listed.
  bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) return -1;
  pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  return status;
}

void Children::end(pid_t pid) {
  ::kill(pid, SIGKILL);
  reap(pid);
}

std::shared_ptr<host::SerialQueue> TrackingDispatch::createSerialQueue(const std::string& label) {
  auto queue = inner_.createSerialQueue(label);
  std::lock_guard<std::mutex> lock(mutex_);
  queues_.push_back(queue);
  return queue;
}

bool TrackingDispatch::drain(std::chrono::seconds deadline) {
  std::vector<std::shared_ptr<host::SerialQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that queued work can create further queues during the wait; those are not waited
    // for.
    queues = queues_;
  }
  for (const auto& queue : queues) {
    // Shared with the queued item, which may run after a timeout has ended this function.
    auto done = std::make_shared<std::promise<void>>();
    queue->async([done] { done->set_value(); });
    // The deadline applies to each queue in turn: three queues at 60 seconds may take 180.
    if (done->get_future().wait_for(deadline) != std::future_status::ready) return false;
  }
  return true;
}

TestHost::TestHost(const std::string& base) : dir(base) {
  fs::create_directories(home());
  fs::create_directories(resourcesPath());
  fs::create_directories(bundlePath() + "/Contents/MacOS");
  system.home = home();
  bundle = std::make_unique<host::FolderBundle>(bundlePath() + "/Contents/MacOS/Start",
                                                system.languages);
  dispatch = std::make_unique<host::MainDispatch>([this] {
    ++terminations_;
    dispatch->quit();
  });
  host.paths.home = home();
  host.paths.socketPath = dir / "cvn_backend_server_control_channel";
  host.log = &log;
  host.bundle = bundle.get();
  host.files = &files;
  host.system = &system;
  host.clock = &clock;
  tracking = std::make_unique<TrackingDispatch>(*dispatch);
  host.dispatch = tracking.get();
  host.ui = &ui;
  disks = std::make_unique<host::LinuxDisks>(host.paths, &log);
  host.disks = disks.get();
  processes = std::make_unique<host::ProcProcesses>(host.paths.procRoot);
  host.processes = processes.get();
  sockets = std::make_unique<host::UnixSockets>();
  host.sockets = sockets.get();
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  opener = std::make_unique<host::SpawnOpener>(std::move(environment));
  host.opener = opener.get();
}

TestHost::~TestHost() = default;

void TestHost::setExecutablePath(const std::string& path) {
  bundle = std::make_unique<host::FolderBundle>(path, system.languages);
  // The assignment above destroyed the old bundle, so the pointer must follow.
  host.bundle = bundle.get();
}

bool TestHost::runUntilTerminated(std::chrono::milliseconds timeout) {
  // Measured in real time, not by the fake clock.
  dispatch->runUntil(std::chrono::steady_clock::now() + timeout);
  return terminated();
}

}  // namespace testing_support
