// The launcher's entry: asks the platform for its host and hands the
// process's arguments, unchanged, to the application loop. The one argument
// of our own, "--remove-agent" alone, runs the agent's removal instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "host/platform.h"
#include "launcher/app_delegate.h"

namespace {

// A desktop may start us with standard input, output or error closed. Each
// closed one gets /dev/null before anything else is opened, so that no file
// or socket of ours takes its number (where a log line would then land).
void openClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number: this one.
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

int applicationMain(int argc, char** argv) {
  std::unique_ptr<host::Platform> platform = host::makePlatform(&argc, &argv);
  host::Host& host = platform->host();

  // The delegate lives until the process ends; termination runs no clean-up.
  auto* delegate = new cvn::AppDelegate(host);
  delegate->setWindow(host.ui->mainWindow());
  delegate->setCustomView(host.ui->customView());
  host.dispatch->asyncMain([delegate] { delegate->applicationDidFinishLaunching(); });
  platform->run();
  return 0;
}

// `Start --remove-agent`: no window, no application loop; the exit status
// says whether anything of the agent's is left.
int removeAgentMain() {
  std::unique_ptr<host::Platform> platform = host::makeCommandPlatform();
  cvn::AppDelegate delegate(platform->host());
  return delegate.removeAgent();
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardStreams();
  if (argc == 2 && std::string_view(argv[1]) == "--remove-agent") return removeAgentMain();
  return applicationMain(argc, argv);
}
