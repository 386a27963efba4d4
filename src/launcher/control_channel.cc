// The backend control channel: asking a running Corvane's backend for its
// type, and asking it to quit (ending Corvane by force when the request
// cannot be delivered).
#include "launcher/control_channel.h"

#include <chrono>

#include "launcher/app_delegate.h"

namespace cvn {
namespace channel {

Request encodeRequest(Command command) {
  return {0x88, 0x55, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(command), 0x01};
}

std::optional<uint8_t> checkReply(const uint8_t* data, size_t size) {
  if (data == nullptr || size != kReplySize) return std::nullopt;
  if (data[0] != 0x55 || data[1] != 0x88) return std::nullopt;
  uint32_t length = (uint32_t{data[2]} << 24) | (uint32_t{data[3]} << 16) |
                    (uint32_t{data[4]} << 8) | uint32_t{data[5]};
  if (length != 1) return std::nullopt;
  if (data[6] != static_cast<uint8_t>(Command::TypeQuery)) return std::nullopt;
  if (data[7] != 0x01) return std::nullopt;
  return data[8];
}

}  // namespace channel

uint8_t AppDelegate::getBackendType() {
  std::unique_ptr<host::LocalSocket> socket = host_.sockets->create();
  if (!socket) {
    NSLog("failed to create socket\n");
    return 0;
  }
  std::string note;
  if (!socket->connect(host_.paths.socketPath, &note)) {
    NSLog("failed to connect server\n");
    if (!note.empty()) NSLog("in getBackendType(), " + note + "\n");
    return 0;
  }
  const channel::Request request = channel::encodeRequest(channel::Command::TypeQuery);
  if (socket->send(request.data(), request.size()) != static_cast<long>(request.size())) {
    NSLog("failed to send data\n");
    return 0;
  }
  host_.clock->sleepFor(std::chrono::milliseconds(100));
  // One read only: a reply that arrives in pieces does not count.
  uint8_t reply[channel::kReplySize] = {};
  if (socket->recv(reply, sizeof(reply)) != static_cast<long>(sizeof(reply))) {
    NSLog("failed to recv data\n");
    return 0;
  }
  std::optional<uint8_t> type = channel::checkReply(reply, sizeof(reply));
  if (!type) return 0;
  NSLog("MountWat_GetCVNType : type = " + std::to_string(*type) + "\n");
  return *type;
}

void AppDelegate::requestBackendQuit() {
  bool delivered = false;
  if (std::unique_ptr<host::LocalSocket> socket = host_.sockets->create(); !socket) {
    host_.log->out("failed to create socket\n");
  } else if (std::string note; !socket->connect(host_.paths.socketPath, &note)) {
    host_.log->out("failed to connect server\n");
    if (!note.empty()) NSLog("in requestBackendQuit(), " + note + "\n");
  } else {
    const channel::Request request = channel::encodeRequest(channel::Command::Quit);
    if (socket->send(request.data(), request.size()) != static_cast<long>(request.size())) {
      host_.log->out("failed to send data\n");
    } else {
      delivered = true;
    }
  }
  if (delivered) return;
  // The backend did not get the request, so it cannot end Corvane itself.
  erminateApp(host_, kCvnBundleIdentifier);
  erminateApp(host_, kCvnBundleIdentifierLegacy);
}

}  // namespace cvn
