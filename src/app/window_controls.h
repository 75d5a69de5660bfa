// What the App may ask of the desktop window while one runs. Safe to call
// from any thread; calls after the window has closed do nothing.
#pragma once

#include <string>

namespace tavrel::app {

class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // Restores the window from the minimised state and brings it to the front.
  virtual void Show() = 0;
  // Closes the window, which ends the shell as the user closing it would.
  virtual void Quit() = 0;
};

}  // namespace tavrel::app
