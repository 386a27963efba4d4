// The keys of cvn.ini the launcher reads, one name each. A key's text is also
// what the log lines print when a setting is missing.
#pragma once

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

}  // namespace cvn::keys
