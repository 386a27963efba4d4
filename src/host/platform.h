// The one seam between the launcher's entry and the platform it runs on:
// main asks makePlatform() for the host and never names a platform's own
// headers. Each platform implements it under src/host/<platform>/, and the
// build picks those sources by the system it builds for.
#pragma once

#include <memory>

#include "host/host.h"

namespace host {

// The services of this run, with the user interface already chosen, and the
// main queue that carries the launcher's work.
class Platform {
 public:
  virtual ~Platform() = default;
  // Every service filled in, host().ui included; valid as long as this
  // object lives.
  virtual Host& host() = 0;
  // Runs the main queue; a termination ends the process from inside it.
  virtual void run() = 0;
};

// Builds the real services for this process and picks its user interface.
// `argc` and `argv` are the process's own: a toolkit may take the arguments
// it understands from them.
std::unique_ptr<Platform> makePlatform(int* argc, char*** argv);

// The real services for a command that runs without the application loop
// and shows nothing (`host().ui` is null; run() returns at once).
std::unique_ptr<Platform> makeCommandPlatform();

}  // namespace host
