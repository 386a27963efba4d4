// Cutting the launcher's bundle path and the folder that holds it out of its
// executable path. Pure string work: no file is touched.
#pragma once

#include <optional>
#include <string>

namespace cvn {

// The part of `path` in front of its first ".app" (searched from the start,
// case-sensitive); nullopt when the path holds no ".app".
std::optional<std::string> partBeforeFirstApp(const std::string& path);

// The running path made from that part: the part with ".app" put back.
std::string runningPathFromPart(const std::string& part);

// The device path made from that part: everything in front of its last "/"
// (a bundle at the root of the file system gives the empty string); nullopt
// when the part holds no "/".
std::optional<std::string> devicePathFromPart(const std::string& part);

// The running path: the executable path cut just after its first ".app";
// nullopt when it holds no ".app".
std::optional<std::string> runningPathFromExecutable(const std::string& executablePath);

// The device path: the running path without its final ".app" and without the
// last "/" and what follows it. A bundle at the root of the file system gives
// the empty string; a running path without ".app" or "/" gives nullopt.
std::optional<std::string> devicePathFromRunningPath(const std::string& runningPath);

}  // namespace cvn
