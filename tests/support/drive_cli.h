// cvn-drive's command line run in the test's own process, with what it
// printed on each stream.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/cli.h"

namespace testing_support {

struct Ran {
  int status;
  std::string out, err;
};

inline Ran runCli(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Ran ran;
  ran.status = cvn::drive::runCli(static_cast<int>(args.size()), argv.data());
  ran.out = testing::internal::GetCapturedStdout();
  ran.err = testing::internal::GetCapturedStderr();
  return ran;
}

}  // namespace testing_support
