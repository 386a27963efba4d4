// The keys of cvn.ini the launcher reads: one table that says, for each key,
// which models read it, whether it names a file, and what the launcher does
// without it. The launcher's lookups, `cvn-drive check` and the README's
// table of settings all come from here (a test holds the README and the
// default cvn.ini to it). A key's text is also what the log lines print when
// a setting is missing.
//
// Adding a setting: add its constant and its row below, read it in the
// launcher through the constant (and `accepted` when it names a file), put it
// into resources/Resources/cvn.ini, and put the README table the settings
// test prints (when it fails) into the README.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::keys {

// "tapKey" or "driveCarry"; anything else (or nothing) is the plain model.
inline constexpr const char* kModelType = "modelType";
// The main application's bundle name without ".app", and the folder on the
// drive that holds it.
inline constexpr const char* kCvnAppName = "cvnAppName";
inline constexpr const char* kCvnAppPath = "cvnAppPath";
// The folder below the home folder that holds the flags, and the ready
// flag's file name.
inline constexpr const char* kInitFlagDir = "initFlagDir";
inline constexpr const char* kInitFlag = "initFlag";
// The splash picture: its name (the Chinese one for zh-Hans) and type.
inline constexpr const char* kInitImg = "initImg";
inline constexpr const char* kInitImgCn = "initImg_CN";
inline constexpr const char* kInitImgType = "initImgType";
// The MountWatch agent and its launch property list: install folders below
// the home folder and resource names in the bundle.
inline constexpr const char* kMountWatchAppPath = "mountWatchAppPath";
inline constexpr const char* kMountWatchAppName = "mountWatchAppName";
inline constexpr const char* kMountWatchInfoPath = "mountWatchInfoPath";
inline constexpr const char* kMountWatchInfoName = "mountWatchInfoName";
// The launch-path record: its folder and its file, relative to the drive
// folder that holds the launcher.
inline constexpr const char* kUsbConfigPath = "usbConfigPath";
inline constexpr const char* kLauncherConfigFilePath = "launcherConfigFilePath";

// The models, as bits: model type 0 (none named), 1 (tapKey), 2 (driveCarry).
inline constexpr unsigned kNoModel = 1u << 0;
inline constexpr unsigned kTapKey = 1u << 1;
inline constexpr unsigned kDriveCarry = 1u << 2;
inline constexpr unsigned kEveryModel = kNoModel | kTapKey | kDriveCarry;
inline constexpr unsigned modelBit(int modelType) {
  return modelType == 1 ? kTapKey : modelType == 2 ? kDriveCarry : kNoModel;
}

struct SettingKey {
  const char* name;
  unsigned models;        // the models whose launcher reads it
  bool required;          // those models need it (else it is optional)
  bool fileName;          // names a file or a bundle: one path component, or missing
  const char* ifMissing;  // what the launcher does without it
  const char* meaning;    // what it holds, for the README
};

inline constexpr SettingKey kSettingKeys[] = {
    {kModelType, kEveryModel, false, false, "no model: the plain launcher",
     "`tapKey` (dongle edition), `driveCarry` (portable-drive edition), anything else: no model"},
    {kCvnAppName, kEveryModel, true, true, "nothing is started; the launcher waits 46 s and quits",
     "the application to start, a bundle name without `.app` (`quickHop` makes the launcher "
     "follow QuickHop's hand-over)"},
    {kCvnAppPath, kNoModel, false, false, "the bundle's own copy of the application is started",
     "with no model on a USB drive: the folder, relative to the folder holding `Start.app`, that "
     "holds the application"},
    {kInitImg, kEveryModel, true, false, "no splash picture is shown",
     "the splash picture's name, in `Contents/Resources`"},
    {kInitImgCn, kEveryModel, true, false, "no splash picture is shown for zh-Hans users",
     "the splash picture's name for zh-Hans users"},
    {kInitImgType, kEveryModel, true, false, "no splash picture is shown",
     "the splash pictures' extension"},
    {kInitFlagDir, kEveryModel, true, false, "the launcher shows the failure alert and quits",
     "the flag folder below the home folder"},
    {kInitFlag, kEveryModel, true, true, "the launcher shows the failure alert and quits",
     "the ready flag's file name"},
    {kUsbConfigPath, kNoModel | kTapKey, true, false, "the launch path is not recorded",
     "the configuration folder, relative to the folder holding `Start.app`"},
    {kLauncherConfigFilePath, kNoModel | kTapKey, true, false, "the launch path is not recorded",
     "the launch-path record, relative to the folder holding `Start.app`"},
    {kMountWatchAppPath, kNoModel | kTapKey, true, false,
     "the agent is not deployed, the launch path not recorded",
     "where the MountWatch agent is installed, below the home folder"},
    {kMountWatchAppName, kNoModel | kTapKey, true, true,
     "the agent is not deployed, the launch path not recorded",
     "the agent's bundle name, in `Contents/Resources`"},
    {kMountWatchInfoPath, kNoModel | kTapKey, true, false,
     "the agent is not deployed, the launch path not recorded",
     "where the agent's launch property list is installed, below the home folder"},
    {kMountWatchInfoName, kNoModel | kTapKey, true, true,
     "the agent is not deployed, the launch path not recorded",
     "the property list's file name, in `Contents/Resources`"},
};

// The row of a key; nullptr for a key the launcher does not read.
constexpr const SettingKey* find(std::string_view name) {
  for (const SettingKey& key : kSettingKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// A value as the launcher takes it: nullopt when absent, or when the key
// names a file and the value is not one path component (empty, ".", "..",
// holding "/" or a NUL byte), so no path built from it can name the home
// folder, the drive's root or a folder that holds other files.
std::optional<std::string> accepted(std::string_view key, const std::optional<std::string>& value);

}  // namespace cvn::keys
