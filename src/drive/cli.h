// The command line of cvn-drive (CLI11), apart from main so tests can run it.
#pragma once

namespace cvn::drive {

inline constexpr int kExitFit = 0;
inline constexpr int kExitUnfit = 1;
inline constexpr int kExitUsage = 2;

int runCli(int argc, char** argv);

}  // namespace cvn::drive
