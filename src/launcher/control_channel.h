// The backend control channel's frame, as pure functions: the two requests
// the launcher sends and the check of the one reply it accepts.
//
//   offset 0  2 bytes  magic: 88 55 in requests, 55 88 in replies
//   offset 2  4 bytes  payload length, most significant byte first
//   offset 6  1 byte   command: 2 type query, 1 quit request
//   offset 7  1 byte   flag, always 1
//   offset 8  payload  none in requests; the type in the type query's reply
//
// Hand-written: a fixed frame of eight or nine bytes needs no serialiser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace cvn::channel {

inline constexpr size_t kRequestSize = 8;
inline constexpr size_t kReplySize = 9;

enum class Command : uint8_t { Quit = 1, TypeQuery = 2 };

using Request = std::array<uint8_t, kRequestSize>;

// 88 55 00 00 00 00 <command> 01
Request encodeRequest(Command command);

// The type carried by a reply to the type query: exactly 9 bytes,
// 55 88 00 00 00 01 02 01 <type>. nullopt for anything else.
std::optional<uint8_t> checkReply(const uint8_t* data, size_t size);

}  // namespace cvn::channel
