#include "app/window_gtk.h"
#include "app/page_assets.h"

#include <glib-unix.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/url.h"

namespace tavrel::app {

namespace {

constexpr const char* kScheme = "tavrel";
constexpr const char* kHandlerName = "tavrel";
// After the shutdown, calls still running get this long to end.
constexpr Duration kCallsWait = std::chrono::seconds(10);

// Runs `fn` on the main thread's loop.
void postToMain(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// What the window's parts share with threads and posted tasks. Only the
// main thread touches the GTK objects, and only while `open` is true.
struct Shared {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> open{true};
  bool quitting = false;              // main thread only
  std::vector<GtkWidget*> dialogs;    // open dialogs; main thread only

  std::mutex mu;
  std::condition_variable idle;
  int calls = 0;  // mu
};

void quitLoop(Shared& s) {
  if (s.quitting) return;
  s.quitting = true;
  // An open dialog runs a loop of its own inside the window's: it goes
  // first, as cancelled.
  for (GtkWidget* d : s.dialogs) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  gtk_main_quit();
}

// Shows one dialog on the main thread and gives the chosen path.
std::vector<std::string> showDialog(Shared& s, const platform::DialogRequest& req) {
  using platform::DialogKind;
  const bool save = req.Kind == DialogKind::SaveFile;
  const GtkFileChooserAction action = req.Kind == DialogKind::ChooseFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : save                               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* d = gtk_file_chooser_dialog_new(req.Title.c_str(), GTK_WINDOW(s.window), action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT,
                                             nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, req.Kind == DialogKind::OpenFiles);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!req.DefaultName.empty()) gtk_file_chooser_set_current_name(chooser, req.DefaultName.c_str());
  }
  for (const auto& f : req.Filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.Name.c_str());
    gtk_file_filter_add_pattern(filter, f.Pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  s.dialogs.push_back(d);
  const int response = gtk_dialog_run(GTK_DIALOG(d));
  std::erase(s.dialogs, d);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  gtk_widget_destroy(d);
  return paths;
}

// The window's dialogs, shown on the main thread for a calling thread.
class Dialogs final : public platform::Dialogs {
 public:
  explicit Dialogs(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> Show(const Context& ctx, const platform::DialogRequest& request) override {
    using Answer = Result<std::vector<std::string>>;
    auto chosen = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = chosen->get_future();
    postToMain([s = s_, request, chosen] {
      if (!s->open || s->quitting) {
        chosen->set_value(Error("Tavrel's window has closed"));
        return;
      }
      chosen->set_value(showDialog(*s, request));
    });
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (Error err = ctx.Err()) return err;
    }
    return answer.get();
  }

 private:
  std::shared_ptr<Shared> s_;
};

class Window final : public NativeWindow {
 public:
  explicit Window(std::shared_ptr<Shared> s) : s_(s), dialogs_(std::make_shared<app::Dialogs>(std::move(s))) {}
  void SetTitle(const std::string& title) override {
    postToMain([s = s_, title] {
      if (s->open) gtk_window_set_title(GTK_WINDOW(s->window), title.c_str());
    });
  }
  void Show() override {
    postToMain([s = s_] {
      if (!s->open) return;
      gtk_window_deiconify(GTK_WINDOW(s->window));
      gtk_window_present(GTK_WINDOW(s->window));
    });
  }
  void Maximise() override {
    postToMain([s = s_] {
      if (s->open) gtk_window_maximize(GTK_WINDOW(s->window));
    });
  }
  void Quit() override {
    postToMain([s = s_] {
      if (s->open) quitLoop(*s);
    });
  }
  std::shared_ptr<platform::Dialogs> Dialogs() override { return dialogs_; }

 private:
  std::shared_ptr<Shared> s_;
  std::shared_ptr<platform::Dialogs> dialogs_;
};

// Events for the page, evaluated in its top frame.
class Sink final : public EventSink {
 public:
  explicit Sink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Emit(std::string_view name, const Json& payload) override {
    std::string call = "window.__tavrelEmit(" + DumpJson(Json(std::string(name)));
    if (!payload.is_null()) call += ", " + DumpJson(payload);
    call += ")";
    std::string script = "if (typeof window.__tavrelEmit === \"function\") " + call + ";";
    postToMain([s = s_, script = std::move(script)] {
      if (!s->open) return;
      webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  std::shared_ptr<Shared> s_;
};

// ---- The page's files ----

// Documents the page shows in a frame (a PDF), kept in memory for this run
// and served at "tavrel://app/documents/<random id>/<file name>": WebKit's
// viewer names a document after its address's last segment, and a blob
// address, which is all the page has of its own on this scheme, ends in a
// random id. Only the page's top frame puts one here (a call, with the
// secret); the id is the only way to one.
class Documents {
 public:
  // As much as a preview reads of one file, and a few at a time.
  static constexpr size_t kMaxBytes = 2097152;
  static constexpr size_t kMaxCount = 8;
  static constexpr std::string_view kPrefix = "/documents/";

  // The document's address; args are [file name, media type, base64 bytes].
  Result<Json> put(const Json& args) {
    if (!args.is_array() || args.size() != 3 || !args[0].is_string() || !args[1].is_string() ||
        !args[2].is_string()) {
      return Error("a document needs its file name, its type and its bytes");
    }
    const std::string name = args[0].get<std::string>();
    const std::string type = args[1].get<std::string>();
    if (type != "application/pdf") return Error("Tavrel shows only PDF documents in a frame");
    const bool plainName = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
                           std::none_of(name.begin(), name.end(), [](char c) {
                             return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                           });
    if (!plainName) return Error("the document's file name cannot end an address");
    if (args[2].get_ref<const std::string&>().size() > (kMaxBytes + 2) / 3 * 4) {
      return Error("the document is too large to show");
    }
    auto bytes = Base64Decode(args[2].get<std::string>());
    if (!bytes) return Error("the document's bytes are not base64");
    if (bytes->size() > kMaxBytes) return Error("the document is too large to show");
    std::lock_guard lock(mu_);
    // The oldest goes first: a page that shows a new one no longer frames it.
    while (order_.size() >= kMaxCount) {
      byId_.erase(order_.front());
      order_.erase(order_.begin());
    }
    const std::string id = RandomHex(16);
    byId_[id] = Document{name, type, std::move(*bytes)};
    order_.push_back(id);
    return Json(std::string(kPageOrigin) + std::string(kPrefix) + id + "/" + url::PathEscape(name));
  }

  // Takes away the document at `address`, as put() gave it.
  void release(const Json& args) {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return;
    auto u = url::Parse(args[0].get<std::string>());
    if (!u) return;
    std::lock_guard lock(mu_);
    if (auto id = idOf(u->path)) {
      byId_.erase(*id);
      order_.erase(std::remove(order_.begin(), order_.end(), *id), order_.end());
    }
  }

  static bool handles(std::string_view path) { return path.starts_with(kPrefix); }

  // The document at the decoded `path`: its type and bytes.
  std::optional<std::pair<std::string, std::string>> find(std::string_view path) {
    std::lock_guard lock(mu_);
    auto id = idOf(path);
    if (!id) return std::nullopt;
    const Document& d = byId_.at(*id);
    if (path != std::string(kPrefix) + *id + "/" + d.name) return std::nullopt;
    return std::make_pair(d.type, d.bytes);
  }

 private:
  struct Document {
    std::string name, type, bytes;
  };
  std::optional<std::string> idOf(std::string_view path) const {
    if (!handles(path)) return std::nullopt;
    path.remove_prefix(kPrefix.size());
    const std::string id(path.substr(0, path.find('/')));
    if (byId_.find(id) == byId_.end()) return std::nullopt;
    return id;
  }

  std::mutex mu_;
  std::map<std::string, Document> byId_;
  std::vector<std::string> order_;
};

// The window's own calls, which no other host has.
constexpr std::string_view kShowDocumentOp = "ShowDocument";
constexpr std::string_view kReleaseDocumentOp = "ReleaseDocument";

struct SchemeHandler {
  PageFiles files;
  std::function<std::string()> pagePolicy;
  const PreviewObjects* previews = nullptr;
  std::shared_ptr<Documents> documents;
};

void finish(WebKitURISchemeRequest* req, int status, const char* contentType, GInputStream* stream, gint64 size,
            std::string_view policy = {}) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  // WebKit takes the bare type here; the charset goes with the header.
  const std::string_view full(contentType);
  webkit_uri_scheme_response_set_content_type(resp, std::string(full.substr(0, full.find(';'))).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", std::string(policy).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void finishText(WebKitURISchemeRequest* req, int status, const char* contentType, std::string_view body,
                std::string_view policy = {}) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish(req, status, contentType, stream, static_cast<gint64>(body.size()), policy);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void onSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  auto* h = static_cast<SchemeHandler*>(data);
  auto parsed = url::Parse(webkit_uri_scheme_request_get_uri(req));
  if (!parsed || parsed->hostname != "app") {
    finishText(req, 404, "text/plain; charset=utf-8", "not found\n");
    return;
  }
  const std::string path = parsed->path.empty() ? "/" : parsed->path;
  if (h->previews != nullptr && PreviewObjects::Handles(parsed->rawPath)) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    const char* access = in != nullptr ? soup_message_headers_get_one(in, std::string(kPreviewAccessHeader).c_str())
                                       : nullptr;
    // The route opens files through the service: not on the main thread.
    g_object_ref(req);
    try {
      StartThread([req, previews = h->previews, method = std::string(method != nullptr ? method : "GET"),
                   access = std::string(access != nullptr ? access : ""), path] {
        auto answer = std::make_shared<PreviewAnswer>(previews->answer(method, path, access));
        postToMain([req, answer] {
          if (answer->Status != 200) {
            finishText(req, answer->Status, "text/plain; charset=utf-8", answer->Text);
          } else {
            GInputStream* stream = g_unix_input_stream_new(answer->File.release(), TRUE);
            finish(req, 200, "application/octet-stream", stream, answer->Size);
            g_object_unref(stream);
          }
          g_object_unref(req);
        });
      }).detach();
    } catch (const std::system_error& e) {
      Logf("the window could not answer a preview: {}", e.what());
      finishText(req, 503, "text/plain; charset=utf-8", "Tavrel could not start the preview's reader\n");
      g_object_unref(req);
    }
    return;
  }
  if (h->documents && Documents::handles(path)) {
    if (auto doc = h->documents->find(path)) {
      finishText(req, 200, doc->first.c_str(), doc->second);
    } else {
      finishText(req, 404, "text/plain; charset=utf-8", "not found\n");
    }
    return;
  }
  if (h->files) {
    if (auto asset = h->files(path)) {
      finishText(req, 200, std::string(asset->contentType).c_str(), asset->body,
                 h->pagePolicy ? h->pagePolicy() : RunPagePolicy(""));
      return;
    }
  }
  finishText(req, 404, "text/plain; charset=utf-8", "not found\n");
}

// ---- Calls from the page ----

struct CallHandler {
  const Operations* operations = nullptr;
  std::string secret;
  Context ctx;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Documents> documents;
};

void replyWith(WebKitScriptMessageReply* reply, JSCContext* js, const Json& answer) {
  const std::string text = DumpJson(answer);
  JSCValue* value = jsc_value_new_from_json(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

Json refusal(const std::string& why) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = why;
  return answer;
}

bool onOurPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

gboolean onCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* h = static_cast<CallHandler*>(data);
  JSCContext* js = jsc_value_get_context(value);
  gchar* text = jsc_value_to_json(value, 0);
  auto message = ParseJson(text != nullptr ? std::string_view(text) : std::string_view("null"));
  g_free(text);

  // The secret is the proof that the call comes from our page's top frame:
  // nothing else was given it.
  const bool fromOurPage = onOurPage(h->shared->view) && message && message->is_object() &&
                           message->contains("secret") && (*message)["secret"].is_string() &&
                           ConstantTimeEqual((*message)["secret"].get<std::string>(), h->secret);
  if (!fromOurPage) {
    replyWith(reply, js, refusal("Tavrel takes calls only from its own page"));
    return TRUE;
  }
  if (!(*message)["op"].is_string()) {
    replyWith(reply, js, refusal("the call names no operation"));
    return TRUE;
  }
  std::string op = (*message)["op"].get<std::string>();
  Json args = message->contains("args") ? (*message)["args"] : Json::array();
  if (op == kShowDocumentOp || op == kReleaseDocumentOp) {
    Json answer = Json::object();
    if (op == kReleaseDocumentOp) {
      h->documents->release(args);
      answer["ok"] = true;
      answer["result"] = nullptr;
    } else if (Result<Json> address = h->documents->put(args)) {
      answer["ok"] = true;
      answer["result"] = std::move(*address);
    } else {
      answer = refusal(address.error().message());
    }
    replyWith(reply, js, answer);
    return TRUE;
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  {
    std::lock_guard lock(h->shared->mu);
    ++h->shared->calls;
  }
  const std::string name = op;
  const auto ended = [h] {
    std::lock_guard lock(h->shared->mu);
    if (--h->shared->calls == 0) h->shared->idle.notify_all();
  };
  try {
    StartThread([h, reply, js, ended, op = std::move(op), args = std::move(args)] {
      Result<Json> result = h->operations != nullptr ? h->operations->Call(h->ctx, op, args)
                                                     : Result<Json>(Wrapf(ErrUnknownOperation, "{}", op));
      Json answer = Json::object();
      if (result) {
        answer["ok"] = true;
        answer["result"] = std::move(*result);
      } else {
        answer = refusal(h->operations != nullptr ? h->operations->FailureText(result.error()) : result.error().message());
      }
      postToMain([reply, js, answer = std::move(answer)] {
        replyWith(reply, js, answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
      ended();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread for the call: the page gets its answer, and Tavrel runs on.
    Logf("the window could not start the call {}: {}", name, e.what());
    replyWith(reply, js, refusal("Tavrel could not start " + name + ": " + e.what()));
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
    ended();
  }
  return TRUE;
}

// ---- Navigation, drops, closing ----

// A link that asks for a new window opens in the browser, never in Tavrel.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer openerPtr) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto* opener = static_cast<std::shared_ptr<platform::Opener>*>(openerPtr);
  if (uri != nullptr && *opener) {
    if (Status st = (*opener)->OpenURL(uri); !st) Logf("Tavrel did not open a link: {}", st.error().message());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer sinkPtr) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> list;
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  std::vector<std::string> paths = DroppedPaths(list);
  if (paths.empty()) return;
  Json payload = Json::object();
  payload["paths"] = paths;
  static_cast<Sink*>(sinkPtr)->Emit(kFileDropEvent, payload);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  quitLoop(*static_cast<Shared*>(data));
  return TRUE;  // the window goes once the shutdown has run
}

std::string secretScript(const std::string& secret) {
  return "Object.defineProperty(window, " + DumpJson(Json(std::string(kSecretGlobal))) +
         ", {value: " + DumpJson(Json(secret)) + ", enumerable: false, configurable: false, writable: false});";
}

// ---- The web process ----

// An ending this soon after the page was last loaded again means the
// page fails at once: one more reload would only end the same way.
constexpr Duration kEndsAgainWithin = std::chrono::seconds(10);
constexpr int kReloadResponse = 1;
constexpr int kQuitResponse = 2;

void loadOurPage(WebKitWebView* view) { webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/").c_str()); }

// What the window knows of its page's web process. Main thread only.
struct PageRecovery {
  Shared* shared = nullptr;
  std::optional<std::chrono::steady_clock::time_point> reloadedAt;
  GtkWidget* message = nullptr;  // shown when the page failed again at once

  void reload() {
    reloadedAt = std::chrono::steady_clock::now();
    loadOurPage(shared->view);
  }
  void closeMessage() {
    if (message != nullptr) gtk_widget_destroy(message);
    message = nullptr;
  }
};

std::string_view whyItEnded(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used more memory than it may";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended";
  }
  return "for a reason WebKit did not give";
}

void onMessageAnswered(GtkDialog*, gint response, gpointer data) {
  auto* r = static_cast<PageRecovery*>(data);
  r->closeMessage();
  if (!r->shared->open || r->shared->quitting) return;
  if (response == kQuitResponse) {
    quitLoop(*r->shared);
    return;
  }
  // Reload, and closing the message too: a window left without its page
  // would be of no use.
  Logf("Tavrel's window loads its page again, as the user asked");
  r->reload();
}

// The process that runs the page has ended: the window would stay as it
// was, frozen. The page is loaded again, and with it the running apps; if
// it ends again at once, the window says what happened and offers the way
// on (reload, or quit).
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* r = static_cast<PageRecovery*>(data);
  Shared& s = *r->shared;
  if (!s.open || s.quitting) return;
  const auto now = std::chrono::steady_clock::now();
  const bool again = r->reloadedAt && now - *r->reloadedAt < kEndsAgainWithin;
  if (!again) {
    Logf("Tavrel's page ended ({}); the window loads it again", whyItEnded(reason));
    r->reload();
    return;
  }
  Logf("Tavrel's page ended again right after it was loaded ({}); the window asks the user what to do",
       whyItEnded(reason));
  if (r->message != nullptr) return;
  r->message = gtk_message_dialog_new(GTK_WINDOW(s.window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                      GTK_BUTTONS_NONE, "Tavrel's page stopped working");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(r->message),
      "The part of Tavrel that shows this window ended twice in a row (%s). Your apps are still running. "
      "Reload to show them again, or quit Tavrel: quitting saves and stops your apps as it always does.",
      std::string(whyItEnded(reason)).c_str());
  gtk_window_set_title(GTK_WINDOW(r->message), "Tavrel's page stopped working");
  gtk_dialog_add_buttons(GTK_DIALOG(r->message), "_Quit Tavrel", kQuitResponse, "_Reload", kReloadResponse,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(r->message), kReloadResponse);
  g_signal_connect(r->message, "response", G_CALLBACK(onMessageAnswered), r);
  gtk_widget_show_all(r->message);
}

// ---- Loopback origins ----

// Apps' pages are served from loopback ports that later sessions use
// again, run after run; whatever a page left there (storage, a service
// worker, cached files) must not reach the next. WebKit keeps a host's
// data as one record, all its ports together, so the records of the
// loopback hosts go whole: only here, before the page loads, when no
// app's page is open. Within a run each page port's server clears its
// origin with its first page (Clear-Site-Data).
struct LoopbackClearing {
  std::shared_ptr<Shared> shared;
  WebKitWebsiteDataManager* data = nullptr;
  std::function<void()> then;

  void done() {
    if (shared->open) then();
    g_object_unref(data);
    delete this;
  }
};

bool loopbackRecord(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1" || name == "[::1]";
}

void clearLoopbackData(std::shared_ptr<Shared> shared, WebKitWebsiteDataManager* data, std::function<void()> then) {
  auto* job = new LoopbackClearing{std::move(shared), WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(data)), std::move(then)};
  webkit_website_data_manager_fetch(
      data, WEBKIT_WEBSITE_DATA_ALL, nullptr,
      [](GObject*, GAsyncResult* result, gpointer p) {
        auto* job = static_cast<LoopbackClearing*>(p);
        GError* error = nullptr;
        GList* records = webkit_website_data_manager_fetch_finish(job->data, result, &error);
        if (error != nullptr) {
          Logf("Tavrel's window could not read what earlier app pages left: {}", error->message);
          g_error_free(error);
        }
        GList* loopback = nullptr;
        for (GList* r = records; r != nullptr; r = r->next) {
          auto* record = static_cast<WebKitWebsiteData*>(r->data);
          const char* name = webkit_website_data_get_name(record);
          if (name != nullptr && loopbackRecord(name)) loopback = g_list_prepend(loopback, record);
        }
        if (loopback == nullptr) {
          g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          job->done();
          return;
        }
        webkit_website_data_manager_remove(
            job->data, WEBKIT_WEBSITE_DATA_ALL, loopback, nullptr,
            [](GObject*, GAsyncResult* result, gpointer p) {
              auto* job = static_cast<LoopbackClearing*>(p);
              GError* error = nullptr;
              if (!webkit_website_data_manager_remove_finish(job->data, result, &error)) {
                Logf("Tavrel's window could not remove what earlier app pages left: {}",
                     error != nullptr ? error->message : "no cause given");
                if (error != nullptr) g_error_free(error);
              }
              job->done();
            },
            job);
        g_list_free(loopback);
        g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
      },
      job);
}

// Lets the main loop run the tasks posted to it.
void drainMain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::vector<std::string> DroppedPaths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    if (name != nullptr && name[0] == '/' && local) paths.emplace_back(name);
    g_free(name);
    g_free(host);
  }
  return paths;
}

Status RunWindow(const WindowOptions& options) {
  if (!HasDisplay() || !gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Errorf("cannot open the display {}", display != nullptr ? display : "(none)");
  }

  auto shared = std::make_shared<Shared>();
  auto [shellCtx, cancelShell] = WithCancel(Background());
  auto sink = std::make_shared<Sink>(shared);
  auto window = std::make_shared<Window>(shared);
  auto opener = std::make_shared<std::shared_ptr<platform::Opener>>(options.opener);

  // The web view's data: its own storage folder, or nothing kept.
  if (!options.storageDir.empty()) {
    if (Status st = MakeDirs(options.storageDir, 0700); !st) {
      Logf("Tavrel's window keeps no local storage: {}", st.error().message());
    }
  }
  WebKitWebsiteDataManager* data =
      options.storageDir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.storageDir.c_str(), "base-cache-directory",
                                            (options.storageDir + "/cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Secure like https, and taking the CORS-mode loads that the page's
  // module script and style sheet make.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  auto documents = std::make_shared<Documents>();
  auto* scheme = new SchemeHandler{options.files, options.pagePolicy, options.previews, documents};
  webkit_web_context_register_uri_scheme(web, kScheme, onSchemeRequest, scheme,
                                         [](gpointer p) { delete static_cast<SchemeHandler*>(p); });

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* calls = new CallHandler{options.operations, RandomHex(32), shellCtx, shared, documents};
  const std::string pageMatch = std::string(kPageOrigin) + "/*";
  const gchar* allow[] = {pageMatch.c_str(), nullptr};
  WebKitUserScript* secret =
      webkit_user_script_new(secretScript(calls->secret).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, secret);
  webkit_user_script_unref(secret);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(onCall), calls);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA background{13 / 255.0, 14 / 255.0, 16 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), opener.get());
  auto recovery = std::make_unique<PageRecovery>();
  recovery->shared = shared.get();
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), recovery.get());

  GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(toplevel), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(toplevel), options.width, options.height);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(13, 14, 16); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(toplevel), view);

  // Drops land on the window, never on the web view, which would open the
  // file itself.
  gtk_drag_dest_unset(view);
  gtk_drag_dest_set(toplevel, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(toplevel);
  g_signal_connect(toplevel, "drag-data-received", G_CALLBACK(onDragData), sink.get());
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(onDelete), shared.get());

  shared->window = toplevel;
  shared->view = WEBKIT_WEB_VIEW(view);
  std::shared_ptr<void> attached = options.events != nullptr ? options.events->Attach(sink) : nullptr;

  gtk_widget_show_all(toplevel);
  if (options.onStartup) options.onStartup(shellCtx, window);
  clearLoopbackData(shared, webkit_web_context_get_website_data_manager(web),
                    [view = WEBKIT_WEB_VIEW(view)] { loadOurPage(view); });

  // SIGTERM and SIGINT close the window as the user would. They stay
  // taken until the shutdown has run: removing them would give the
  // signals back their default, and a second one while the apps are
  // saving would kill Tavrel and leave them running.
  const auto onStop = +[](gpointer p) -> gboolean {
    quitLoop(*static_cast<Shared*>(p));
    return G_SOURCE_CONTINUE;
  };
  const guint termSource = g_unix_signal_add(SIGTERM, onStop, shared.get());
  const guint intSource = g_unix_signal_add(SIGINT, onStop, shared.get());

  gtk_main();

  // Closed: the page hears nothing more, calls see a cancelled context,
  // then the shutdown runs with the window gone from the screen.
  shared->open = false;
  attached.reset();
  recovery->closeMessage();
  gtk_widget_hide(toplevel);
  cancelShell();
  drainMain();
  if (options.onShutdown) options.onShutdown(shellCtx);
  {
    std::unique_lock lock(shared->mu);
    const auto until = std::chrono::steady_clock::now() + kCallsWait;
    while (shared->calls > 0 && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      drainMain();
      lock.lock();
      shared->idle.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (shared->calls > 0) Logf("Tavrel's window closed with {} calls still running", shared->calls);
    // A call still running reads its handler: it stays.
    if (shared->calls == 0) delete calls;
  }
  g_source_remove(termSource);
  g_source_remove(intSource);
  gtk_widget_destroy(toplevel);
  drainMain();
  g_object_unref(web);
  drainMain();
  return OK();
}

WindowOptions appWindowOptions(App& app) {
  WindowOptions o;
  o.operations = &app.operations();
  o.events = &app.events();
  o.previews = &app.previews();
  o.pagePolicy = [&app] { return RunPagePolicy(app.service().Settings().TavrelWorkerURL); };
  o.opener = app.opener();
  o.storageDir = app.dataDir() + "/webview";
  o.onStartup = [&app](const Context& ctx, std::shared_ptr<NativeWindow> window) {
    app.setDialogs(window->Dialogs());
    app.setWindow(WindowControls{
        .setTitle = [window](const std::string& title) { window->SetTitle(title); },
        .quit = [window] { window->Quit(); },
        .show = [window] { window->Show(); },
        .maximise = [window] { window->Maximise(); },
    });
    app.startup(ctx);
  };
  o.onShutdown = [&app](const Context& ctx) {
    app.setWindow({});
    app.setDialogs(std::make_shared<platform::HeadlessDialogs>());
    app.shutdown(ctx, std::cerr);
  };
  return o;
}

Status runWithWindow(App& app) { return RunWindow(appWindowOptions(app)); }

ShellRunner ChooseShell(const std::vector<std::string>& args) {
  const char* bridge = std::getenv("TAVREL_UI_BRIDGE");
  const bool bridgeAsked =
      (bridge != nullptr && *bridge != '\0') || std::find(args.begin(), args.end(), "--browser") != args.end();
  if (!bridgeAsked && HasDisplay()) return runWithWindow;
  return chooseShell(args);
}

}  // namespace tavrel::app
