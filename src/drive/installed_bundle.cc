/*
 * Finds the launcher bundle that belongs to the running program by following the kernel's link to
 * its executable and looking in two places relative to it.
 */
#include "drive/installed_bundle.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace cvn::drive {

std::optional<std::string> launcherBundleBeside(const std::string& executable) {
  fs::path folder = fs::path(executable).parent_path();
  for (const fs::path& candidate :
       {folder.parent_path() / "lib/cvn-drive/Start.app", folder / "Start.app"}) {
    // With an error code the test does not throw on a file system error; the candidate just counts
    // as absent.
    std::error_code ec;
    if (fs::is_regular_file(candidate / "Contents/MacOS/Start", ec)) {
      return candidate.lexically_normal().string();
    }
  }
  return std::nullopt;
}

std::optional<std::string> installedLauncherBundle() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return launcherBundleBeside(self.string());
}

}  // namespace cvn::drive
