// The desktop window: one GTK window holding a WebKit web view that shows
// the page.
//
// - The page comes from memory on the secure scheme "tavrel" (the page's
//   origin is tavrel://app); a middleware sees every request first.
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
#include "app/window_controls.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrel::app {

inline constexpr std::string_view kWindowTitle = "Brannoc Tavrel";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
// The page's own origin; its address is kPageOrigin + "/".
inline constexpr std::string_view kPageOrigin = "tavrel://app";
inline constexpr std::string_view kFileDropEvent = "tavrel:file-drop";
// The global through which the top frame finds the run's secret.
inline constexpr std::string_view kSecretGlobal = "__tavrelSecret";

// A request of the page on the "tavrel" scheme.
struct PageRequest {
  std::string method;
  std::string uri;
  std::string path;   // decoded, beginning with "/"
  std::string query;  // as written, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PageResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request before the page's files are looked at, or passes it on
// (nullopt). Runs on a thread of its own.
using PageMiddleware = std::function<std::optional<PageResponse>(const PageRequest&)>;
using PageFiles = std::function<std::optional<PageAsset>(std::string_view path)>;

struct WindowOptions {
  std::string title{kWindowTitle};
  int width = kWindowWidth;
  int height = kWindowHeight;
  const Operations* operations = nullptr;
  // The window's event sink is attached here while the window runs.
  Events* events = nullptr;
  PageFiles files = FindPageAsset;
  PageMiddleware middleware;
  // Where the web view keeps its local storage; empty keeps nothing.
  std::string storageDir;
  // Called on the main thread once the window is up, before the page loads.
  std::function<void(const Context& shellCtx, std::shared_ptr<WindowControls> window)> onStartup;
  // Called on the main thread once the window has closed; the shell context
  // is cancelled by then.
  std::function<void(const Context& shellCtx)> onShutdown;
};

// Runs the window until it is closed. Fails when there is no display to
// show it on.
Status RunWindow(const WindowOptions& options);

// The App's window: the App's operations, its startup and shutdown.
Status runWithWindow(App& app);

// True when a display is there (DISPLAY or WAYLAND_DISPLAY is set).
bool HasDisplay();

// The shell for this launch: the window where a display is, else the shell
// without a window.
ShellRunner ChooseShell();

// Opens an http or https address in the system browser (xdg-open, on a
// thread of its own); anything else is logged and dropped.
void OpenInSystemBrowser(const std::string& address);
// The same check alone.
bool OpensInSystemBrowser(const std::string& address);

// The local files among the URIs of a drop, as absolute paths.
std::vector<std::string> DroppedPaths(const std::vector<std::string>& uris);

}  // namespace tavrel::app
