// A host for looking at a launcher bundle that is not running: the real
// bundle, home folder, process table and drives, with every action turned
// into a record. The maker's tool runs the launcher's own operations on it
// to learn what a launcher started from that bundle would read and decide,
// without starting, ending or writing anything:
//
//   log        kept in memory (logText)
//   opener     the start the launcher asks for is kept (requestedStart),
//              nothing is started
//   dispatch   queued work runs at once on the calling thread; termination
//              is a no-op
//   processes  looked at through /proc; never signalled (kill fails with
//              EPERM, forceTerminate with false)
//   sockets, clock, ui   none: the operations that need them are not run
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

class LookOnlyHost {
 public:
  // `paths.executablePath` is the program of the bundle to look at (it need
  // not exist); `paths.home` the home folder the decisions describe.
  static std::unique_ptr<LookOnlyHost> create(const Paths& paths);
  virtual ~LookOnlyHost() = default;

  virtual Host& host() = 0;
  // What the launcher's operations logged, one line each.
  virtual const std::string& logText() const = 0;
  // The argument list the launcher asked the opener to start, if it did.
  virtual const std::optional<std::vector<std::string>>& requestedStart() const = 0;
  // A string table (Localizable.strings) at `path` as the launcher's bundle
  // reads it; nullopt when it is no table or cannot be read.
  virtual std::optional<std::map<std::string, std::string>> stringsTable(
      const std::string& path) = 0;
};

}  // namespace host
