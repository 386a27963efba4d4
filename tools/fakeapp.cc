// fakeapp: a small program that plays a running application (the main
// application, QuickHop, the MountWatch agent, the main application's
// backend) for the tests and the demo. Copy it to
// <X>.app/Contents/MacOS/<name> beside an Info.plist: it then runs as an
// application of that bundle, with <name> as its command name.
//
// Options are key=value lines (blank lines and lines starting with "#" are
// skipped) of a file "fakeapp.conf", looked up first in
// <X>.app/Contents/Resources/fakeapp.conf (the bundle found from its own
// mapped file, as .../X.app/Contents/MacOS/<exe>, also when it is started
// through its loader), else next to the executable. Arguments "--fake-<key>=<value>" override the
// file. Every other argument is only received (and recorded), never interpreted.
//
//   record_args=<path>       at start, write argv[1..] (every argument received,
//                            the --fake- ones included), each followed by a NUL
//                            byte, atomically (temporary file + rename)
//   record_argv0=<path>      at start, write argv[0] (no NUL) atomically
//   pid_file=<path>          at start, write "<pid>\n" atomically; written after
//                            the backend socket listens, so it marks readiness
//   create_file=<path>       create this empty file (and missing parent
//   create_after_ms=<n>      folders) n ms after start (default 0)
//   exit_after_ms=<n>        exit with status 0 after n ms; absent: live until
//                            killed
//   backend_socket=<path>    listen on this AF_UNIX stream path (a stale socket
//   backend_type=<n>         there is removed first) and serve the control
//                            channel: read 8 bytes per connection;
//                            88 55 00 00 00 00 02 01 (type query) is answered
//                            55 88 00 00 00 01 02 01 <n> (n: 0..255, default 0);
//                            88 55 00 00 00 00 01 01 (quit request) writes
//                            quit_record and exits 0; anything else closes the
//                            connection unanswered
//   backend_reply_hex=<hex>  answer a type query with these raw bytes instead
//                            (hex digits, blanks allowed; empty: no bytes)
//   quit_record=<path>       written with "quit\n" when a quit request comes
//   ignore_term=1            ignore SIGTERM
//
// The program never forks. On exit (timer, quit request, SIGTERM, SIGINT,
// SIGHUP) it removes the socket it created; a catching signal then ends it
// with that same signal. Odd options are reported on standard error and
// ignored.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/linux/own_executable.h"

namespace {

using Options = std::map<std::string, std::string>;

const uint8_t kTypeQuery[8] = {0x88, 0x55, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01};
const uint8_t kQuitRequest[8] = {0x88, 0x55, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
// A connection that does not deliver its 8 bytes in this time is dropped.
constexpr int64_t kClientTimeoutMs = 5000;
constexpr size_t kMaxClients = 64;
constexpr size_t kMaxConfigBytes = 1 << 20;

volatile sig_atomic_t gSignal = 0;

void onSignal(int signal) { gSignal = signal; }

void complain(const std::string& text) {
  std::string line = "fakeapp: " + text + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

int64_t nowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > kMaxConfigBytes) break;
  }
  ::close(fd);
  return data;
}

// The configuration file: in the bundle's resources when the program runs
// as <X>.app/Contents/MacOS/<exe>, else beside the executable.
std::optional<std::string> configText() {
  // Its own file, also when started through its loader (/proc/self/exe is
  // the loader then).
  auto exe = host::ownExecutablePath();
  if (!exe) return std::nullopt;
  std::string macos = dirName(*exe);
  std::string contents = dirName(macos);
  std::string bundle = dirName(contents);
  if (baseName(macos) == "MacOS" && baseName(contents) == "Contents" &&
      endsWith(baseName(bundle), ".app")) {
    if (auto text = readSmallFile(contents + "/Resources/fakeapp.conf")) return text;
  }
  return readSmallFile(macos + "/fakeapp.conf");
}

void parseConfig(const std::string& text, Options& options) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      complain("config line without key=value ignored");
      continue;
    }
    options[line.substr(0, equals)] = line.substr(equals + 1);
  }
}

void parseArguments(int argc, char** argv, Options& options) {
  static const char kPrefix[] = "--fake-";
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] ? argv[i] : "";
    if (argument.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    std::string rest = argument.substr(sizeof kPrefix - 1);
    size_t equals = rest.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    options[rest.substr(0, equals)] = rest.substr(equals + 1);
  }
}

const std::string* option(const Options& options, const char* key) {
  auto found = options.find(key);
  return found == options.end() ? nullptr : &found->second;
}

// A non-negative integer option; `fallback` when absent or not a number.
std::optional<int64_t> numberOption(const Options& options, const char* key,
                                    std::optional<int64_t> fallback) {
  const std::string* text = option(options, key);
  if (!text) return fallback;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text->c_str(), &end, 10);
  if (text->empty() || errno != 0 || *end != '\0' || value < 0) {
    complain(std::string("ignoring ") + key + "=" + *text);
    return fallback;
  }
  return value;
}

bool makeParents(const std::string& path) {
  std::string dir = dirName(path);
  if (dir == "/" || dir == ".") return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!makeParents(dir)) return false;
  return ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Temporary file in the same folder, then rename: a reader sees the whole
// file or none.
bool writeAtomically(const std::string& path, const std::string& bytes) {
  if (path.empty()) return false;
  makeParents(path);
  std::string temp = path + ".fakeapp-" + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    complain("cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  bool ok = writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    complain("cannot write " + path + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void createEmptyFile(const std::string& path) {
  if (path.empty()) return;
  makeParents(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    complain("cannot create " + path + ": " + std::strerror(errno));
    return;
  }
  ::close(fd);
}

std::optional<std::string> parseHex(const std::string& text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':' || c == ',') continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

// The listening control socket; removed on exit only while it is still the
// one this process made.
struct Listener {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

Listener gListener;

void removeSocket() {
  if (gListener.fd < 0) return;
  ::close(gListener.fd);
  gListener.fd = -1;
  struct stat st {};
  if (::lstat(gListener.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_dev == gListener.dev && st.st_ino == gListener.ino) {
    ::unlink(gListener.path.c_str());
  }
}

[[noreturn]] void exitNow(int status) {
  removeSocket();
  ::_exit(status);
}

bool listenOn(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    complain("socket path unusable: " + path);
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // A socket left behind by an earlier run is stale; anything else at the
  // path is not ours to remove.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    complain(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    complain("cannot listen on " + path + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  if (::lstat(path.c_str(), &st) == 0) {
    gListener.dev = st.st_dev;
    gListener.ino = st.st_ino;
  }
  gListener.fd = fd;
  gListener.path = path;
  return true;
}

struct Client {
  int fd;
  int64_t deadline;
  size_t received = 0;
  uint8_t frame[8] = {};
};

struct Backend {
  std::string typeReply;
  std::string quitRecord;
  std::vector<Client> clients;
};

void dropClient(Backend& backend, size_t index) {
  ::close(backend.clients[index].fd);
  backend.clients.erase(backend.clients.begin() + static_cast<long>(index));
}

void acceptClients(Backend& backend) {
  for (;;) {
    int fd = ::accept4(gListener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN, or an error the next round sees again
    if (backend.clients.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    Client client{fd, nowMs() + kClientTimeoutMs};
    backend.clients.push_back(client);
  }
}

// Reads what is there; answers a complete frame. false when the client is
// done with (answered, refused, gone).
bool serveClient(Backend& backend, Client& client) {
  for (;;) {
    ssize_t n =
        ::recv(client.fd, client.frame + client.received, sizeof client.frame - client.received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    client.received += static_cast<size_t>(n);
    if (client.received < sizeof client.frame) continue;
    if (std::memcmp(client.frame, kTypeQuery, 8) == 0) {
      // The reply goes out whole even on a slow reader; the socket is
      // switched to blocking for this one small write.
      int flags = ::fcntl(client.fd, F_GETFL);
      if (flags >= 0) ::fcntl(client.fd, F_SETFL, flags & ~O_NONBLOCK);
      writeAll(client.fd, backend.typeReply.data(), backend.typeReply.size());
      return false;
    }
    if (std::memcmp(client.frame, kQuitRequest, 8) == 0) {
      if (!backend.quitRecord.empty()) writeAtomically(backend.quitRecord, "quit\n");
      exitNow(0);
    }
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto text = configText()) parseConfig(*text, options);
  parseArguments(argc, argv, options);

  ::signal(SIGPIPE, SIG_IGN);
  // Catching signals are blocked except inside ppoll, so none slips in
  // between a check and the wait.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGHUP);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  const std::string* ignoreTerm = option(options, "ignore_term");
  if (ignoreTerm && *ignoreTerm == "1") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigaction(SIGTERM, &action, nullptr);
  }

  const int64_t start = nowMs();
  Backend backend;
  if (const std::string* socketPath = option(options, "backend_socket")) {
    if (listenOn(*socketPath)) {
      int64_t type = numberOption(options, "backend_type", 0).value_or(0);
      if (type > 255) {
        complain("backend_type above 255 ignored");
        type = 0;
      }
      backend.typeReply.assign("\x55\x88\x00\x00\x00\x01\x02\x01", 8);
      backend.typeReply += static_cast<char>(type);
      if (const std::string* hex = option(options, "backend_reply_hex")) {
        if (auto raw = parseHex(*hex)) {
          backend.typeReply = *raw;
        } else {
          complain("backend_reply_hex is not hex; the normal reply is used");
        }
      }
      if (const std::string* record = option(options, "quit_record")) {
        backend.quitRecord = *record;
      }
    }
  }

  if (const std::string* path = option(options, "record_args")) {
    std::string bytes;
    for (int i = 1; i < argc; ++i) {
      if (argv[i]) bytes += argv[i];
      bytes += '\0';
    }
    writeAtomically(*path, bytes);
  }
  if (const std::string* path = option(options, "record_argv0")) {
    writeAtomically(*path, argv[0] ? argv[0] : "");
  }
  if (const std::string* path = option(options, "pid_file")) {
    writeAtomically(*path, std::to_string(::getpid()) + "\n");
  }

  int64_t createAt = -1;  // -1: nothing (more) to create
  std::string createPath;
  if (const std::string* path = option(options, "create_file")) {
    createPath = *path;
    createAt = start + numberOption(options, "create_after_ms", 0).value_or(0);
  }
  std::optional<int64_t> exitAt;
  if (auto ms = numberOption(options, "exit_after_ms", std::nullopt)) exitAt = start + *ms;

  for (;;) {
    if (gSignal != 0) {
      int signal = gSignal;
      removeSocket();
      ::signal(signal, SIG_DFL);
      ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
      ::raise(signal);
      ::_exit(128 + signal);
    }
    int64_t now = nowMs();
    if (createAt >= 0 && now >= createAt) {
      createEmptyFile(createPath);
      createAt = -1;
    }
    if (exitAt && now >= *exitAt) exitNow(0);
    for (size_t i = backend.clients.size(); i-- > 0;) {
      if (now >= backend.clients[i].deadline) dropClient(backend, i);
    }

    int64_t wake = INT64_MAX;
    if (createAt >= 0) wake = std::min(wake, createAt);
    if (exitAt) wake = std::min(wake, *exitAt);
    for (const Client& client : backend.clients) wake = std::min(wake, client.deadline);

    std::vector<pollfd> fds;
    if (gListener.fd >= 0) fds.push_back({gListener.fd, POLLIN, 0});
    for (const Client& client : backend.clients) fds.push_back({client.fd, POLLIN, 0});

    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (wake != INT64_MAX) {
      int64_t left = std::max<int64_t>(0, wake - now);
      timeout.tv_sec = static_cast<time_t>(left / 1000);
      timeout.tv_nsec = static_cast<long>((left % 1000) * 1000000);
      timeoutPtr = &timeout;
    }
    int ready = ::ppoll(fds.data(), fds.size(), timeoutPtr, &waitMask);
    if (ready <= 0) continue;  // timer, signal (EINTR) or a passing error

    size_t first = 0;
    bool accept = false;
    if (gListener.fd >= 0) {
      accept = fds[0].revents != 0;
      first = 1;
    }
    // Serve the clients polled this round (back to front, so dropping one
    // keeps the earlier indexes valid), then take new ones.
    for (size_t i = fds.size(); i-- > first;) {
      if (fds[i].revents == 0) continue;
      size_t index = i - first;
      if (!serveClient(backend, backend.clients[index])) dropClient(backend, index);
    }
    if (accept) acceptClients(backend);
  }
}
