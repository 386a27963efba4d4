// Whether the display the window would open on answers at all, asked with a
// time bound before GTK is given it. GTK opens a display with blocking reads
// and no time limit: an X server or compositor that accepts and never
// answers (a hung server, a stale forwarded display) would hold start-up for
// ever. The probe speaks the first step of each protocol (the X connection
// set-up, a Wayland sync) and reads the whole answer (the set-up reply to the
// length its header gives, the sync's done event): a server that answers in
// part and then stalls holds GTK just the same. The connection is then
// closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace host {

// How long the display may take to answer.
inline constexpr std::chrono::seconds kDisplayAnswerBound{3};

enum class DisplayAnswer {
  kAnswered,     // it answered the first request
  kUnreachable,  // nothing to connect to, or it closed at once: GTK fails fast
  kSilent,       // connected, but no whole answer within the bound
  kGarbled,      // it answered in another protocol, or beyond any size it could have
  kUnknown,      // a name this probe does not know how to reach: left to GTK
};

// The X display `name` ("[protocol/][host]:number[.screen]"), asked before
// `deadline`.
DisplayAnswer probeX11Display(const std::string& name,
                              std::chrono::steady_clock::time_point deadline);
// The Wayland display `name` (a socket in `runtimeDir`, or an absolute
// path), asked before `deadline`.
DisplayAnswer probeWaylandDisplay(const std::string& name, const std::string& runtimeDir,
                                  std::chrono::steady_clock::time_point deadline);

// The display GTK would open, in its order (Wayland, then X; GDK_BACKEND
// respected), asked on a thread of its own from construction on, so the
// caller can do other work (load the window module) meanwhile. `variable`
// reads the environment (getenv) during construction only.
class DisplayProbe {
 public:
  DisplayProbe(const std::function<const char*(const char*)>& variable,
               std::chrono::milliseconds bound = kDisplayAnswerBound);
  // Waits for the answer, until `bound` after construction at most. The name
  // of a display that did not answer whole in time (then no window should be
  // tried), or nullopt (it answered, or there was nothing to ask).
  std::optional<std::string> silentDisplay();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_;
  std::string firstAsked_;
};

// DisplayProbe(variable, bound).silentDisplay().
std::optional<std::string> silentDisplay(const std::function<const char*(const char*)>& variable,
                                         std::chrono::milliseconds bound = kDisplayAnswerBound);

}  // namespace host
