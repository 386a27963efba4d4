/*
 * Turns window, view and alert calls into log entries; one window and one view are made with the
 * Ui and shared by its callers.
 */
#include "host/headless/headless_ui.h"

#include <cstdio>

namespace host {
namespace {

// At most six significant digits, no trailing zeros: 595.0 gives "595", 12.5 gives "12.5".
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(Log& log) : log_(log) {}
  void setLevel(WindowLevel level) override {
    log_.nslog(std::string("headless: window level ") +
               (level == WindowLevel::Floating ? "floating" : "normal"));
  }

 private:
  // Must outlive this object, which a caller's shared_ptr can keep alive after the HeadlessUi is
  // gone.
  Log& log_;
};

class HeadlessView : public View {
 public:
  explicit HeadlessView(Log& log) : log_(log) {}
  void addImageView(const Rect& frame, const std::optional<std::string>& imagePath) override {
    // The path is logged as given, never opened, so an unreadable picture looks like any other.
    log_.nslog("headless: splash view " + number(frame.width) + "x" + number(frame.height) +
               " at (" + number(frame.x) + ", " + number(frame.y) + "), picture " +
               (imagePath ? *imagePath : std::string("(none)")));
  }

 private:
  Log& log_;
};

}  // namespace

HeadlessUi::HeadlessUi(Log& log)
    : log_(log),
      window_(std::make_shared<HeadlessWindow>(log)),
      view_(std::make_shared<HeadlessView>(log)) {}

std::shared_ptr<Window> HeadlessUi::mainWindow() { return window_; }

std::shared_ptr<View> HeadlessUi::customView() { return view_; }

void HeadlessUi::runModal(const Alert& alert) {
  // Nothing waits here; icon and buttons are not logged.
  log_.nslog("headless: alert \"" + alert.messageText + "\" / \"" + alert.informativeText +
             "\", dismissed");
}

}  // namespace host
