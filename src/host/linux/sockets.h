// The control channel's transport: AF_UNIX stream sockets with a bounded
// wait on every step and a check of who listens at the other end.
#pragma once

#include <chrono>
#include <memory>

#include "host/host.h"

namespace host {

class UnixSockets : public Sockets {
 public:
  // `timeLimit` bounds connect (a listener whose backlog is full makes it
  // wait), each send and each recv.
  explicit UnixSockets(std::chrono::milliseconds timeLimit = std::chrono::seconds(2));
  std::unique_ptr<LocalSocket> create() override;

 private:
  std::chrono::milliseconds timeLimit_;
};

}  // namespace host
