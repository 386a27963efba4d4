#pragma once

#include <memory>

#include "host/host.h"

namespace host {

// The user interface without a display: no window. The splash, the window
// levels and the alert are written to the log, and the alert returns as if
// its one button had been pressed.
class HeadlessUi : public Ui {
 public:
  explicit HeadlessUi(Log& log);
  std::shared_ptr<Window> mainWindow() override;
  std::shared_ptr<View> customView() override;
  void runModal(const Alert& alert) override;

 private:
  Log& log_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<View> view_;
};

}  // namespace host
