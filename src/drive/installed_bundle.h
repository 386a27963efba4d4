// The Start.app installed with cvn-drive, laid out when the maker's folder
// has none of its own.
#pragma once

#include <optional>
#include <string>

namespace cvn::drive {

// The Start.app beside the running cvn-drive: <prefix>/lib/cvn-drive/Start.app
// for an installed one (bin/cvn-drive), else Start.app in its own folder (a
// build folder). nullopt when neither holds a launcher.
std::optional<std::string> installedLauncherBundle();

// The same, for a cvn-drive at `executable`.
std::optional<std::string> launcherBundleBeside(const std::string& executable);

}  // namespace cvn::drive
