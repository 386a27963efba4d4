#include "host/linux/display_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/scoped_fd.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd entry = {fd, events, 0};
    int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the next call on fd reports the error
  }
}

enum class Connected { kYes, kNo, kTimedOut };

// A non-blocking connect, waited for until the deadline.
Connected connectBy(const ScopedFd& fd, const sockaddr* address, socklen_t size,
                    Clock::time_point deadline) {
  if (::connect(fd.get(), address, size) == 0) return Connected::kYes;
  if (errno != EINPROGRESS && errno != EAGAIN) return Connected::kNo;
  if (!waitFor(fd.get(), POLLOUT, deadline)) return Connected::kTimedOut;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    return Connected::kNo;
  }
  return Connected::kYes;
}

// What the bytes received so far make of the answer.
enum class Reply { kIncomplete, kWhole, kBad };
using ReplyCheck = std::function<Reply(const std::string& received)>;

// The most a probe reads: an X set-up reply is at most 8 + 4 * 65535 bytes.
constexpr size_t kMaxReplyBytes = 8 + size_t{4} * 65535;

// Sends the first request and reads the answer until `check` finds it whole:
// a server that sends part of its answer and then stalls would hold GTK in
// the same blocking read.
DisplayAnswer ask(const ScopedFd& fd, const std::string& request, const ReplyCheck& check,
                  Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return DisplayAnswer::kSilent;
    } else {
      return DisplayAnswer::kUnreachable;
    }
  }
  std::string received;
  char buffer[16384];
  for (;;) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return DisplayAnswer::kSilent;
    size_t room = std::min(sizeof buffer, kMaxReplyBytes + 1 - received.size());
    ssize_t n = ::recv(fd.get(), buffer, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Closed before a whole answer, or an error: GTK fails fast there too.
    if (n <= 0) return DisplayAnswer::kUnreachable;
    received.append(buffer, static_cast<size_t>(n));
    switch (received.size() > kMaxReplyBytes ? Reply::kBad : check(received)) {
      case Reply::kWhole:
        return DisplayAnswer::kAnswered;
      case Reply::kBad:
        return DisplayAnswer::kGarbled;
      case Reply::kIncomplete:
        break;
    }
  }
}

uint32_t wordAt(const std::string& bytes, size_t at) {
  uint32_t word;
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return word;
}

// The X connection set-up reply (little-endian, as asked): a status byte
// (Failed 0, Success 1, Authenticate 2) and, at bytes 6 and 7, the length
// of what follows the first 8 bytes in 4-byte units.
Reply checkX11Reply(const std::string& received) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(received[at]); };
  if (byte(0) > 2) return Reply::kBad;
  if (received.size() < 8) return Reply::kIncomplete;
  size_t whole = 8 + 4 * (size_t{byte(6)} | size_t{byte(7)} << 8);
  if (byte(0) == 1 && whole < 8 + 32) return Reply::kBad;  // Success has a fixed part
  if (received.size() > whole) return Reply::kBad;
  return received.size() == whole ? Reply::kWhole : Reply::kIncomplete;
}

// Wayland messages (object id, then size << 16 | opcode, in the host's
// order) until the done event of the sync's callback, object 2.
Reply checkWaylandReply(const std::string& received) {
  size_t at = 0;
  while (received.size() - at >= 8) {
    uint32_t object = wordAt(received, at);
    uint32_t sizeAndOpcode = wordAt(received, at + 4);
    size_t size = sizeAndOpcode >> 16;
    if (size < 8 || size % 4 != 0) return Reply::kBad;
    if (received.size() - at < size) return Reply::kIncomplete;
    if (object == 2 && (sizeAndOpcode & 0xffff) == 0) return Reply::kWhole;
    at += size;
  }
  return Reply::kIncomplete;
}

ScopedFd openSocket(int family) {
  return ScopedFd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Connects to a UNIX socket (`abstract`: in the abstract namespace) and asks.
DisplayAnswer askUnix(const std::string& path, bool abstract, const std::string& request,
                      const ReplyCheck& check, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return DisplayAnswer::kUnreachable;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                     (abstract ? 0 : 1));
  ScopedFd fd = openSocket(AF_UNIX);
  if (!fd.valid()) return DisplayAnswer::kUnreachable;
  switch (connectBy(fd, reinterpret_cast<const sockaddr*>(&address), size, deadline)) {
    case Connected::kYes:
      return ask(fd, request, check, deadline);
    case Connected::kNo:
      return DisplayAnswer::kUnreachable;
    case Connected::kTimedOut:
      return DisplayAnswer::kSilent;
  }
  return DisplayAnswer::kUnreachable;
}

DisplayAnswer askTcp(const std::string& host, int port, const std::string& request,
                     const ReplyCheck& check, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return DisplayAnswer::kUnreachable;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    ScopedFd fd = openSocket(entry->ai_family);
    if (!fd.valid()) continue;
    switch (connectBy(fd, entry->ai_addr, entry->ai_addrlen, deadline)) {
      case Connected::kYes:
        return ask(fd, request, check, deadline);
      case Connected::kNo:
        continue;
      case Connected::kTimedOut:
        return DisplayAnswer::kSilent;
    }
  }
  return DisplayAnswer::kUnreachable;
}

// The X connection set-up without authorisation, little-endian: a server
// answers it at once (Success, Failed or Authenticate).
std::string x11SetupRequest() {
  const uint8_t bytes[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// wl_display.sync (object 1, opcode 0, 12 bytes) with the new callback id 2,
// in the host's byte order: the compositor answers with its done event.
std::string waylandSyncRequest() {
  const uint32_t words[3] = {1, (12u << 16) | 0u, 2};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether GDK_BACKEND lets GTK try `backend` ("x11", "wayland").
bool backendAllowed(const char* setting, const std::string& backend) {
  if (!setting || !*setting) return true;
  std::string list = setting;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    if (entry == backend || entry == "*") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

DisplayAnswer probeX11Display(const std::string& name, Clock::time_point deadline) {
  if (name.empty()) return DisplayAnswer::kUnknown;
  std::string rest = name;
  std::string protocol;
  if (size_t slash = rest.find('/'); slash != std::string::npos && rest.front() != '/') {
    protocol = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return DisplayAnswer::kUnknown;
  std::string host = rest.substr(0, colon);
  std::string number = rest.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (!allDigits(number) || number.size() > 5) return DisplayAnswer::kUnknown;
  if (!host.empty() && host.back() == ':') return DisplayAnswer::kUnknown;  // DECnet
  const int display = std::stoi(number);
  const std::string request = x11SetupRequest();

  if ((host.empty() || host == "unix") &&
      (protocol.empty() || protocol == "unix" || protocol == "local")) {
    // As libxcb: the abstract socket first, then the file.
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    DisplayAnswer answer = askUnix(path, /*abstract=*/true, request, checkX11Reply, deadline);
    if (answer != DisplayAnswer::kUnreachable) return answer;
    return askUnix(path, /*abstract=*/false, request, checkX11Reply, deadline);
  }
  if (!protocol.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
    return DisplayAnswer::kUnknown;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "unix") host = "localhost";
  return askTcp(host, 6000 + display, request, checkX11Reply, deadline);
}

DisplayAnswer probeWaylandDisplay(const std::string& name, const std::string& runtimeDir,
                                  Clock::time_point deadline) {
  if (name.empty()) return DisplayAnswer::kUnknown;
  std::string path = name;
  if (path.front() != '/') {
    // libwayland does not connect at all without a runtime folder.
    if (runtimeDir.empty()) return DisplayAnswer::kUnreachable;
    path = runtimeDir + "/" + name;
  }
  return askUnix(path, /*abstract=*/false, waylandSyncRequest(), checkWaylandReply, deadline);
}

// The probe runs on a thread of its own: a host name's look-up cannot be
// bounded otherwise. Past the bound it is left to finish alone; it holds
// only what this shared state owns.
struct DisplayProbe::State {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string asking;                 // the display being asked now
  std::optional<std::string> silent;  // the result, once finished
};

DisplayProbe::DisplayProbe(const std::function<const char*(const char*)>& variable,
                           std::chrono::milliseconds bound)
    : deadline_(Clock::now() + bound) {
  auto text = [&](const char* name) {
    const char* value = variable(name);
    return std::string(value ? value : "");
  };
  const char* backends = variable("GDK_BACKEND");
  const std::string wayland = backendAllowed(backends, "wayland") ? text("WAYLAND_DISPLAY") : "";
  const std::string x11 = backendAllowed(backends, "x11") ? text("DISPLAY") : "";
  const std::string runtimeDir = text("XDG_RUNTIME_DIR");
  if (wayland.empty() && x11.empty()) return;
  firstAsked_ = wayland.empty() ? x11 : wayland;

  state_ = std::make_shared<State>();
  auto probe = [state = state_, wayland, x11, runtimeDir, deadline = deadline_] {
    auto asking = [&](const std::string& name) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->asking = name;
    };
    auto unanswered = [](DisplayAnswer answer) {
      return answer == DisplayAnswer::kSilent || answer == DisplayAnswer::kGarbled;
    };
    std::optional<std::string> silent;
    bool decided = false;
    // GTK tries Wayland first and falls back to X only when it cannot
    // connect there.
    if (!wayland.empty()) {
      asking(wayland);
      DisplayAnswer answer = probeWaylandDisplay(wayland, runtimeDir, deadline);
      if (unanswered(answer)) silent = wayland;
      decided = answer != DisplayAnswer::kUnreachable;
    }
    if (!decided && !x11.empty()) {
      asking(x11);
      if (unanswered(probeX11Display(x11, deadline))) silent = x11;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->silent = silent;
    state->finished = true;
    state->done.notify_all();
  };
  try {
    std::thread(probe).detach();
  } catch (const std::system_error&) {
    probe();  // no thread to spare: the socket steps are bounded all the same
  }
}

std::optional<std::string> DisplayProbe::silentDisplay() {
  if (!state_) return std::nullopt;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->done.wait_until(lock, deadline_, [&] { return state_->finished; })) {
    return state_->silent;
  }
  return state_->asking.empty() ? firstAsked_ : state_->asking;
}

std::optional<std::string> silentDisplay(const std::function<const char*(const char*)>& variable,
                                         std::chrono::milliseconds bound) {
  return DisplayProbe(variable, bound).silentDisplay();
}

}  // namespace host
