// What the App may ask of the desktop window while one runs. Safe to call
// from any thread; calls after the window has closed do nothing.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrel::app {

class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // Restores the window from the minimised state and brings it to the front.
  virtual void Show() = 0;
  // Closes the window, which ends the shell as the user closing it would.
  virtual void Quit() = 0;

  // Native dialogs owned by the window, for the calls' threads (never the
  // window's own thread). Each blocks the calling thread until
  // the user has chosen and gives the chosen path, "" when cancelled; it
  // fails when `ctx` ends first or the window has closed. No dialog sets a
  // starting folder.
  struct FileFilter {
    std::string name;     // "Tavrel catalog JSON (*.json)"
    std::string pattern;  // "*.json"
  };
  virtual Result<std::string> OpenFileDialog(const Context& ctx, const std::string& title,
                                             const std::vector<FileFilter>& filters) = 0;
  virtual Result<std::string> SaveFileDialog(const Context& ctx, const std::string& title,
                                             const std::string& defaultName) = 0;
  virtual Result<std::string> OpenFolderDialog(const Context& ctx, const std::string& title) = 0;
};

}  // namespace tavrel::app
