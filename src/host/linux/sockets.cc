#include "host/linux/sockets.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "host/paths.h"
#include "host/scoped_fd.h"

namespace host {
namespace {

// The socket lies at a fixed path in a folder everyone may write to, so
// anyone could listen there first. Only a backend of our own user (or one
// that root runs) is trusted with the question and with the quit request.
bool trustedPeer(int fd, std::string* note) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    *note = std::string("cannot tell who listens on the control channel: ") + std::strerror(errno);
    return false;
  }
  if (peer.uid == ::geteuid() || peer.uid == 0) return true;
  *note = "the control channel is served by uid " + std::to_string(peer.uid) +
          ", neither ours nor root's; not trusted";
  return false;
}

class UnixLocalSocket : public LocalSocket {
 public:
  UnixLocalSocket(ScopedFd fd, std::chrono::milliseconds timeLimit)
      : fd_(std::move(fd)), timeLimit_(timeLimit) {}

  bool connect(const std::string& path, std::string* note) override {
    std::string ignored;
    if (!note) note = &ignored;
    note->clear();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (paths::holdsNul(path)) {
      *note = "the control channel path holds a NUL byte";
      return false;
    }
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
      *note = "the control channel path is too long for a socket address";
      return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      // SO_SNDTIMEO ends the wait for room in a full backlog with EAGAIN.
      if (errno == EAGAIN || errno == EINPROGRESS) {
        *note = "the control channel did not take the connection within " +
                std::to_string(timeLimit_.count()) + " ms";
      }
      return false;
    }
    return trustedPeer(fd_.get(), note);
  }

  long send(const uint8_t* data, size_t size) override {
    return static_cast<long>(::send(fd_.get(), data, size, MSG_NOSIGNAL));
  }

  long recv(uint8_t* data, size_t size) override {
    return static_cast<long>(::recv(fd_.get(), data, size, 0));
  }

 private:
  ScopedFd fd_;  // closed with the socket
  std::chrono::milliseconds timeLimit_;
};

}  // namespace

UnixSockets::UnixSockets(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

std::unique_ptr<LocalSocket> UnixSockets::create() {
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  // A backend that takes the connection and never answers must not hold the
  // launcher's start-up for good.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeLimit_.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeLimit_.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    return nullptr;
  }
  return std::make_unique<UnixLocalSocket>(std::move(fd), timeLimit_);
}

}  // namespace host
