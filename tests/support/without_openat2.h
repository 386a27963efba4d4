// Runs code the way it runs in a container whose seccomp profile forbids
// openat2 (the call answers EPERM): what resolves paths below a folder then
// walks them one component at a time.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs `body` in a child process in which openat2 fails with EPERM and
// returns what it returned (a test's findings, "" when all is well), or a
// line saying why it could not run.
std::string withoutOpenat2(const std::function<std::string()>& body);

}  // namespace testing_support
