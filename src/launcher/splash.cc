// The splash picture, the main window's level and the failure alert.
#include "launcher/app_delegate.h"
#include "launcher/settings_keys.h"
#include "launcher/text.h"

namespace cvn {

// The splash area inside the content view.
inline constexpr host::Rect kSplashFrame{0, 0, 595, 313};

bool AppDelegate::isZhCNVersion() {
  std::vector<std::string> languages = host_.system->preferredLanguages();
  std::optional<std::string> first;
  if (!languages.empty()) first = languages.front();
  NSLog("language: " + orNull(first));
  // No preferred language at all counts as not zh-Hans.
  return first && *first == "zh-Hans";
}

void AppDelegate::loadImage(const Dictionary& settings, uint8_t zhCN) {
  NSLog("loadImage");
  const char* nameKey = zhCN == 1 ? keys::kInitImgCn : keys::kInitImg;
  std::optional<std::string> name;
  if (auto found = settings.find(nameKey); found != settings.end()) {
    name = found->second;
    NSLog("imgValue: " + *name);
  }
  std::optional<std::string> type;
  if (auto found = settings.find(keys::kInitImgType); found != settings.end()) {
    type = found->second;
    NSLog("imgTypeValue: " + *type);
  }
  // "%@.%@" of two possibly absent values.
  std::string resourceName = orNull(name) + "." + orNull(type);
  NSLog("imagePath: " + resourceName);
  std::optional<std::string> picture;
  if (name && type) picture = host_.bundle->pathForResource(resourceName, std::nullopt);
  if (auto view = customView()) view->addImageView(kSplashFrame, picture);
}

void AppDelegate::setMainWindowLevel(host::WindowLevel level) {
  // Called from the watch's queue; the window is changed on the main thread.
  std::weak_ptr<host::Window> target = window();
  host_.dispatch->asyncMain([target, level] {
    if (auto window = target.lock()) window->setLevel(level);
  });
}

void AppDelegate::loadAppFailAlert() {
  host::Alert alert;
  alert.messageText = host_.bundle->localizedString("ALERT_LICENSE_MESSAGE", "");
  alert.informativeText = host_.bundle->localizedString("ALERT_LICENSE_INFORMATIVE", "");
  alert.iconPath = host_.bundle->pathForResource("Warning_128x128.png", std::nullopt);
  alert.buttons = {"Ok"};
  host_.ui->runModal(alert);
}

}  // namespace cvn
