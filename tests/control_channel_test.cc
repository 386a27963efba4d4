// The backend control channel against real listeners: a small backend thread
// in the test on a socket in a temporary folder, fakeapp serving the channel,
// a listener of another user, and real applications ended by force.
#include "launcher/control_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "launcher/app_delegate.h"
#include "support/linux_test_host.h"
#include "support/test_support.h"

namespace {

using testing_support::Channel;
using testing_support::TempDir;
using testing_support::TestHost;
using testing_support::waitFor;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

int listenAt(const std::string& path, int backlog = 4) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// Waits until `fd` is readable (or hung up); false after `limit`.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// A backend of one connection: it reads the request, sends its reply in the
// given segments, each one only after the client has taken the one before
// (so a client's single read sees exactly the first segment), ends its side
// of the stream, and records everything else the client sends until it
// closes the connection.
class TestBackend {
 public:
  TestBackend(const std::string& path, std::vector<Bytes> segments)
      : listener_(listenAt(path)), thread_([this, segments] { serve(segments); }) {}
  ~TestBackend() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // Everything the client sent, once it has closed the connection.
  Bytes received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(const std::vector<Bytes>& segments) {
    if (!readable(listener_, 10s)) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto take = [&] {
      uint8_t buffer[64];
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) received_.insert(received_.end(), buffer, buffer + n);
      return n > 0;
    };
    while (received_.size() < 8 && readable(fd, 10s) && take()) {
    }
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) {
        waitFor([fd] {
          int unread = -1;
          return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
        });
      }
      ::send(fd, segments[i].data(), segments[i].size(), MSG_NOSIGNAL);
    }
    // The reply is complete: the client's read sees the end of the stream
    // rather than waiting for more.
    ::shutdown(fd, SHUT_WR);
    while (readable(fd, 10s) && take()) {
    }
    ::close(fd);
  }

  int listener_;
  Bytes received_;
  std::thread thread_;
};

const Bytes kTypeQuery{0x88, 0x55, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01};
const Bytes kQuitRequest{0x88, 0x55, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01};

TEST(ControlFrame, EncodesBothRequests) {
  auto query = cvn::channel::encodeRequest(cvn::channel::Command::TypeQuery);
  auto quit = cvn::channel::encodeRequest(cvn::channel::Command::Quit);
  EXPECT_EQ(Bytes(query.begin(), query.end()), kTypeQuery);
  EXPECT_EQ(Bytes(quit.begin(), quit.end()), kQuitRequest);
}

TEST(ControlFrame, AcceptsOnlyNineByteReplies) {
  const Bytes valid{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x07};
  EXPECT_EQ(cvn::channel::checkReply(valid.data(), valid.size()), 7);
  EXPECT_EQ(cvn::channel::checkReply(valid.data(), 8), std::nullopt);
  Bytes longer = valid;
  longer.push_back(0);
  EXPECT_EQ(cvn::channel::checkReply(longer.data(), longer.size()), std::nullopt);
  EXPECT_EQ(cvn::channel::checkReply(nullptr, 9), std::nullopt);
}

struct ReplyCase {
  const char* name;
  std::vector<Bytes> segments;  // what the backend sends, piece by piece
  uint8_t type;
  std::vector<std::string> lines;  // the system log, all of it
};

const ReplyCase kReplyCases[] = {
    {"type 3",
     {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x03}},
     3,
     {"MountWat_GetCVNType : type = 3\n"}},
    {"type 0 is logged and counts as no answer",
     {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00}},
     0,
     {"MountWat_GetCVNType : type = 0\n"}},
    {"the type is unsigned",
     {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0xFF}},
     255,
     {"MountWat_GetCVNType : type = 255\n"}},
    {"bytes after the ninth are left unread",
     {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x03, 0xAA, 0xBB, 0xCC}},
     3,
     {"MountWat_GetCVNType : type = 3\n"}},
    {"length least significant byte first",
     {{0x55, 0x88, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03}},
     0,
     {}},
    {"length 2", {{0x55, 0x88, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0x03}}, 0, {}},
    {"a high length byte", {{0x55, 0x88, 0x01, 0x00, 0x00, 0x01, 0x02, 0x01, 0x03}}, 0, {}},
    {"byte 6 answers the quit request",
     {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x03}},
     0,
     {}},
    {"byte 7 is 0", {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03}}, 0, {}},
    {"byte 7 is 2", {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x02, 0x03}}, 0, {}},
    {"the request's magic 88 55", {{0x88, 0x55, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x03}}, 0, {}},
    {"only byte 0 of the magic", {{0x55, 0x55, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x03}}, 0, {}},
    {"first segment of 5 bytes, the rest follows",
     {{0x55, 0x88, 0x00, 0x00, 0x00}, {0x01, 0x02, 0x01, 0x03}},
     0,
     {"failed to recv data\n"}},
    {"first segment of 8 bytes, the type follows",
     {{0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01}, {0x03}},
     0,
     {"failed to recv data\n"}},
    {"the connection closes unanswered", {}, 0, {"failed to recv data\n"}},
};

TEST(GetBackendType, AsksOnceAndChecksTheReply) {
  for (const auto& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    TestHost t;
    cvn::AppDelegate delegate(t.host);
    TestBackend backend(t.host.paths.socketPath, c.segments);

    EXPECT_EQ(delegate.getBackendType(), c.type);
    EXPECT_EQ(t.log.lines(Channel::NSLog), c.lines);
    EXPECT_TRUE(t.log.lines(Channel::Out).empty());
    // The exact type query, nothing before or after it.
    EXPECT_EQ(backend.received(), kTypeQuery);
    // The pause between the request and the read goes through the clock.
    EXPECT_EQ(t.clock.slept(), 100ms);
  }
}

TEST(GetBackendType, SilentBackendEndsInAFailedRead) {
  // A backend that takes the request and never answers: the read gives up
  // instead of holding start-up.
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  int listener = listenAt(t.host.paths.socketPath);
  std::thread silent([listener] {
    if (!readable(listener, 10s)) return;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    uint8_t buffer[64];
    while (readable(fd, 10s) && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(fd);
  });

  EXPECT_EQ(delegate.getBackendType(), 0);
  EXPECT_EQ(t.log.lines(Channel::NSLog), std::vector<std::string>{"failed to recv data\n"});
  silent.join();
  ::close(listener);
}

TEST(GetBackendType, ListenerWithAFullBacklogIsNotWaitedForForever) {
  // A backend that never accepts: once its backlog is full, connecting would
  // block for good.
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  int listener = listenAt(t.host.paths.socketPath, 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, t.host.paths.socketPath.c_str(), sizeof(address.sun_path) - 1);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    queued.push_back(fd);
    if (result != 0 && errno == EAGAIN) break;  // the backlog is full now
  }

  EXPECT_EQ(delegate.getBackendType(), 0);
  auto lines = t.log.lines(Channel::NSLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "failed to connect server\n");
  EXPECT_THAT(lines[1], testing::StartsWith("in getBackendType(), the control channel did not "
                                            "take the connection"));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(RequestBackendQuit, SendsTheQuitRequestAndNothingElse) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  TestBackend backend(t.host.paths.socketPath, {});

  delegate.requestBackendQuit();
  EXPECT_EQ(backend.received(), kQuitRequest);
  EXPECT_TRUE(t.log.records().empty());
  EXPECT_EQ(t.clock.slept(), 0ns);
}

// A running application: fakeapp in <root>/<name>.app with this identifier,
// started through the real opener; its pid once it is up.
pid_t startApplication(TestHost& t, const std::string& name, const std::string& identifier,
                       const std::string& options = {}) {
  std::string root = t.dir / "apps";
  std::string pidFile = t.dir / (name + ".pid");
  std::string bundle =
      testing_support::makeBundle(root, name, identifier, testing_support::fakeAppProgram(),
                                  {{"fakeapp.conf", "pid_file=" + pidFile + "\n" + options}});
  if (!t.host.opener->open({"-a", bundle})) return 0;
  pid_t pid = 0;
  waitFor([&] {
    std::string text = testing_support::readFile(pidFile);
    pid = text.empty() ? 0 : std::atoi(text.c_str());
    return pid > 0;
  });
  return pid;
}

bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(RequestBackendQuit, DeliveredRequestEndsNothingByForce) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  std::string quitRecord = t.dir / "quit";
  pid_t pid = startApplication(t, "Corvane", cvn::kCvnBundleIdentifier,
                               "backend_socket=" + t.host.paths.socketPath +
                                   "\nbackend_type=5\nquit_record=" + quitRecord + "\n");
  ASSERT_GT(pid, 0);

  EXPECT_EQ(delegate.getBackendType(), 5);
  delegate.requestBackendQuit();
  // The backend ends its application itself; the launcher does not wait.
  EXPECT_TRUE(waitFor([&] { return testing_support::readFile(quitRecord) == "quit\n"; }));
  EXPECT_TRUE(waitFor([&] { return gone(pid); }));
  EXPECT_EQ(t.log.lines(Channel::NSLog),
            std::vector<std::string>{"MountWat_GetCVNType : type = 5\n"});
  EXPECT_TRUE(t.log.lines(Channel::Out).empty());
}

TEST(RequestBackendQuit, NoListenerEndsBothIdentifiersByForceInOrder) {
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  // Started in the opposite order, so pid order does not give the answer.
  pid_t legacy = startApplication(t, "CorvaneOld", cvn::kCvnBundleIdentifierLegacy);
  pid_t current = startApplication(t, "Corvane", cvn::kCvnBundleIdentifier);
  pid_t other = startApplication(t, "Other", "com.example.Other");
  ASSERT_GT(legacy, 0);
  ASSERT_GT(current, 0);
  ASSERT_GT(other, 0);

  EXPECT_EQ(delegate.getBackendType(), 0);
  EXPECT_EQ(t.log.lines(Channel::NSLog), std::vector<std::string>{"failed to connect server\n"});
  t.log.clear();

  delegate.requestBackendQuit();
  EXPECT_EQ(t.log.lines(Channel::Out), std::vector<std::string>{"failed to connect server\n"});
  EXPECT_EQ(t.log.lines(Channel::NSLog),
            (std::vector<std::string>{
                "erminateApp - processIdentifier = " + std::to_string(current) + " is running",
                "erminateApp - processIdentifier = " + std::to_string(legacy) + " is running"}));
  EXPECT_TRUE(waitFor([&] { return gone(current) && gone(legacy); }));
  EXPECT_FALSE(gone(other));
  ::kill(other, SIGKILL);
  EXPECT_TRUE(waitFor([&] { return gone(other); }));
}

TEST(ControlChannel, ListenerOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  constexpr uid_t kNobody = 65534;
  TestHost t;
  cvn::AppDelegate delegate(t.host);
  // A folder only `nobody` may write to, reachable by everyone.
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  std::string folder = shared / "run";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  t.host.paths.socketPath = folder + "/channel";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, t.host.paths.socketPath.c_str(), sizeof(address.sun_path) - 1);
  const uint8_t reply[9] = {0x55, 0x88, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x03};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Ended and collected when the test ends, even when an assertion stops it
  // early.
  testing_support::Children listener(t.dir);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child > 0) listener.adopt(child);
  if (child == 0) {
    // Only system calls from here on: the test process has threads.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 4) != 0) {
      ::_exit(3);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) ::_exit(5);
      // Even a well-formed answer must not be taken from this peer.
      uint8_t request[8];
      if (::recv(fd, request, sizeof(request), 0) > 0)
        ::send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";
  ::close(ready[0]);

  EXPECT_EQ(delegate.getBackendType(), 0);
  auto lines = t.log.lines(Channel::NSLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "failed to connect server\n");
  EXPECT_THAT(lines[1], testing::StartsWith("in getBackendType(), "));
  EXPECT_THAT(lines[1], testing::HasSubstr("uid 65534"));
  t.log.clear();

  delegate.requestBackendQuit();
  EXPECT_EQ(t.log.lines(Channel::Out), std::vector<std::string>{"failed to connect server\n"});
  lines = t.log.lines(Channel::NSLog);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], testing::StartsWith("in requestBackendQuit(), "));
  EXPECT_THAT(lines[0], testing::HasSubstr("uid 65534"));

  ::kill(child, SIGKILL);
  int status = listener.reap(child);
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status))
      << "the listener ended early with " << WEXITSTATUS(status);
}

}  // namespace
