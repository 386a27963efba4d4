// Recognising the applications the launcher watches by their bundle
// identifiers, ending the main application at once, and finding a process by
// its command name.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/app_delegate.h"

namespace cvn {

namespace {

// The first application of a snapshot whose identifier is one of
// `identifiers` (compared in the given order, exactly and case-sensitively)
// is logged once; an application without an identifier matches nothing.
template <size_t N>
bool anyIsRunning(host::Host& host, const std::vector<host::RunningApplication>& snapshot,
                  const char* const (&identifiers)[N]) {
  for (const auto& app : snapshot) {
    if (!app.bundleIdentifier) continue;
    for (const char* identifier : identifiers) {
      if (*app.bundleIdentifier == identifier) {
        host.log->nslog(std::string("appIdentifier = ") + identifier + " is running");
        return true;
      }
    }
  }
  return false;
}

const char* const kCvnIdentifiers[] = {kCvnBundleIdentifier, kCvnBundleIdentifierLegacy};
const char* const kQuickHopIdentifiers[] = {kQuickHopBundleIdentifier};

}  // namespace

bool AppDelegate::checkCvn2IsRunning() {
  return checkCvn2IsRunning(host_.processes->runningApplications());
}

bool AppDelegate::checkQuickHopIsRunning() {
  return checkQuickHopIsRunning(host_.processes->runningApplications());
}

bool AppDelegate::checkCvn2IsRunning(const std::vector<host::RunningApplication>& snapshot) {
  return anyIsRunning(host_, snapshot, kCvnIdentifiers);
}

bool AppDelegate::checkQuickHopIsRunning(const std::vector<host::RunningApplication>& snapshot) {
  return anyIsRunning(host_, snapshot, kQuickHopIdentifiers);
}

void erminateApp(host::Host& host, const std::string& bundleIdentifier) {
  for (const auto& app :
       host.processes->runningApplicationsWithBundleIdentifier(bundleIdentifier)) {
    host.log->nslog("erminateApp - processIdentifier = " + std::to_string(app.processIdentifier) +
                    " is running");
    // Whether the end succeeded is not looked at, and nothing waits for it.
    host.processes->forceTerminate(app.processIdentifier);
  }
}

int32_t AppDelegate::getProcessIdByName(const char* name) {
  return lastProcessIdByName(host_, name, {});
}

int32_t lastProcessIdByName(host::Host& host, const char* name,
                            const std::vector<int32_t>& passOver) {
  if (!name) return 0;
  // The first 16 characters of a command name are compared with the whole
  // argument, so a name longer than 16 never matches. Linux keeps at most 15
  // characters of a program's name (macOS keeps 16): a program whose file
  // name is longer shows only its first 15, and a 16-character name matches
  // no program here. (The kernel shows some of its own threads with longer
  // names, "kworker/0:2-events"; those are cut to 16 like any other.)
  int32_t pid = 0;
  for (const auto& entry : host.processes->processTable()) {
    char comm[17] = {};
    std::strncpy(comm, entry.comm.c_str(), 16);
    // The last match in table order wins; the walk does not stop early.
    if (std::strcmp(comm, name) == 0 &&
        std::find(passOver.begin(), passOver.end(), entry.pid) == passOver.end()) {
      pid = entry.pid;
    }
  }
  return pid;
}

}  // namespace cvn
