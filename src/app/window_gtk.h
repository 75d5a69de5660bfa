// The desktop window: one GTK window holding a WebKit web view that shows
// the page.
//
// - The page comes from memory on the secure scheme "tavrel" (the page's
//   origin is tavrel://app); the preview-object route comes first.
// - The page calls operations through the script message handler "tavrel"
//   with a reply: it posts {op, args, secret} and gets {ok:true, result} or
//   {ok:false, error}. Each call runs on a thread of its own. The secret is
//   made anew for every run and given only to the top frame of our own
//   page, so a capsule's frame (another origin) cannot call.
// - Events reach the page as window.__tavrelEmit(name, payload), evaluated
//   in the top frame only.
// - Files dropped on the window reach the page as the event
//   "tavrel:file-drop" with {paths: [absolute paths]}; the web view itself
//   never opens a dropped file.
// - Links that ask for a new window open in the system browser (http and
//   https only).
// - When WebKit's web process ends under the page, the page is loaded
//   again (and the log says why); when it ends again within seconds of
//   that, a message says what happened and offers Reload or Quit.
// - Before the page loads, the web view's data of the loopback hosts
//   (what apps' pages left on page ports in earlier runs) is removed.
//
// Everything here runs GTK on the thread that calls RunWindow, which must be
// the program's main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/operations.h"
#include "app/page_assets.h"
#include "app/preview_objects.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/dialogs.h"
#include "platform/opener.h"

namespace tavrel::app {

inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
// The page's own origin; its address is kPageOrigin + "/".
inline constexpr std::string_view kPageOrigin = "tavrel://app";
// The global through which the top frame finds the run's secret.
inline constexpr std::string_view kSecretGlobal = "__tavrelSecret";

using PageFiles = std::function<std::optional<PageAsset>(std::string_view path)>;

// The running window. Safe to use from any thread; calls after the window
// has closed do nothing.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // Restores the window from the minimised state and brings it to the front.
  virtual void Show() = 0;
  // Maximises the window (the page asks when it is larger than the screen).
  virtual void Maximise() = 0;
  // Closes the window, which ends the shell as the user closing it would.
  virtual void Quit() = 0;
  // Native dialogs owned by the window, for the calls' threads (never the
  // window's own thread). A dialog still open when the window closes ends
  // as cancelled; one asked for after that fails.
  virtual std::shared_ptr<platform::Dialogs> Dialogs() = 0;
};

struct WindowOptions {
  std::string title{kWindowTitle};
  int width = kWindowWidth;
  int height = kWindowHeight;
  const Operations* operations = nullptr;
  // The window's event sink is attached here while the window runs.
  Events* events = nullptr;
  PageFiles files = FindPageAsset;
  // The policy the page's files are served with, asked at each load.
  std::function<std::string()> pagePolicy = [] { return RunPagePolicy(""); };
  // The preview-object route, in front of the page's files.
  const PreviewObjects* previews = nullptr;
  // Where links that ask for a new window go (http and https only).
  std::shared_ptr<platform::Opener> opener;
  // Where the web view keeps its local storage; empty keeps nothing.
  std::string storageDir;
  // Called on the main thread once the window is up, before the page loads.
  std::function<void(const Context& shellCtx, std::shared_ptr<NativeWindow> window)> onStartup;
  // Called on the main thread once the window has closed; the shell context
  // is cancelled by then.
  std::function<void(const Context& shellCtx)> onShutdown;
};

// Runs the window until it is closed. Fails when there is no display to
// show it on.
Status RunWindow(const WindowOptions& options);

// The App's window: its operations, events, preview route and browser; the
// window's dialogs and controls handed to the App; the App's startup and
// shutdown as the window's.
WindowOptions appWindowOptions(App& app);
Status runWithWindow(App& app);

// True when a display is there (DISPLAY or WAYLAND_DISPLAY is set).
bool HasDisplay();

// The shell for this launch: the browser bridge when asked for ("--browser"
// or TAVREL_UI_BRIDGE), else the window where a display is, else the shell
// without a window.
ShellRunner ChooseShell(const std::vector<std::string>& args);

// The local files among the URIs of a drop, as absolute paths.
std::vector<std::string> DroppedPaths(const std::vector<std::string>& uris);

}  // namespace tavrel::app
