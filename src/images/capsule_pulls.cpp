/*
 * Brings capsule images into a container engine and turns each attempt into a PullResult. For a
 * managed machine, managedPullCapsule tries the cheapest source first: an image already present,
 * then an offline archive, then a registry. A registry pull with a progress listener goes to
 * Podman's REST API over a Unix socket or an SSH channel, where answerReader parses the HTTP
 * answer and jsonValueStream cuts its body into progress objects. If that API cannot be used,
 * pullImage falls back to the podman command. containerPullCapsule is the shorter route for other
 * engines, with a pull and an inspection.
 */
#include "images/capsule_pulls.h"

#include <errno.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <poll.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <climits>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/text.h"
#include "base/url.h"
#include "runtime/engine_commands.h"
#include "runtime/host_facts.h"
#include "images/image_status.h"
#include "images/image_refs.h"
#include "runtime/machine_ssh.h"
#include "runtime/managed_machine.h"
#include "images/offline_archives.h"

namespace tavrel::images {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kUnansweredText = "podman's API service did not answer";
// The host of the REST address; never resolved, as every connection is
// dialled to the machine's socket.
constexpr std::string_view kAPIHost = "podman.machine";
// One limit covers both the SSH login and the opening of the channel to Podman's socket.
constexpr Duration kDialLimit = std::chrono::seconds(30);
// An error body is read up to this size and the rest is ignored.
constexpr size_t kErrorBodyLimit = 64 * 1024;
// One object of the pull stream is a line of console output or one layer's
// progress; anything this large is no answer of the service.
constexpr size_t kMaxStreamValue = 16 << 20;

constexpr std::string_view kDownloadFailed = "Workspace could not finish downloading";
constexpr std::string_view kInstallFailed = "Workspace could not finish installing";
constexpr std::string_view kNotVerified = "Workspace download could not be verified";

// The REST route could not be used because of `cause`; both are found
// through the result.
Error unanswered(const Error& cause) {
  return Error::WithCause(std::string(kUnansweredText) + ": " + cause.message(),
                          Join({errPodmanAPIUnanswered(), cause}));
}

// ---- Reading one HTTP answer off a connection ----

class answerReader {
 public:
  // The body limit is lifted because Beast's default would break off a long pull stream. The
  // reader keeps a reference to the connection, which must outlive it.
  explicit answerReader(podmanAPIConn& conn) : conn_(conn) {
    parser_.header_limit(1 << 20);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Feeds the parser until the header is complete. Bytes that arrived after the header stay in
  // pending_, where readBody takes them up first.
  Status readHead() {
    while (!parser_.is_header_done()) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        size_t used = parser_.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (parser_.is_header_done()) break;
        // need_more only says that the header is still incomplete; any other error means the bytes
        // are not HTTP.
        if (ec && ec != http::error::need_more) return Errorf("malformed HTTP response: {}", ec.message());
      }
      if (eof_) return Error("EOF");
      TAVREL_TRY(readMore());
    }
    return OK();
  }

  int status() { return parser_.get().result_int(); }

  // Returns between 1 and n bytes, or 0 once the body is complete. A connection that ends earlier
  // gives an error, so a cut answer is not mistaken for a finished one.
  Result<size_t> readBody(char* buf, size_t n) {
    for (;;) {
      if (parser_.is_done() || n == 0) return size_t{0};
      // Beast writes the body into the caller's buffer and lowers body.size to the room left. With
      // n = 8192 and 8000 left afterwards, 192 bytes were received.
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      boost::system::error_code ec;
      size_t used = 0;
      if (!pending_.empty()) {
        used = parser_.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
      } else if (eof_) {
        // The end of the connection completes a body that has no declared length; for any other
        // unfinished body it yields partial_message.
        parser_.put_eof(ec);
      } else {
        ec = http::error::need_more;
      }
      const size_t got = n - body.size;
      // The buffer belongs to the caller and may be gone by the next call, so the parser must not
      // keep the pointer.
      body.data = nullptr;
      body.size = 0;
      // need_buffer means the caller's buffer is full, which is a normal result here.
      if (ec == http::error::need_buffer) ec = {};
      if (got > 0) return got;
      if (parser_.is_done()) return size_t{0};
      // More is read only when the parser is stuck. If it used bytes but produced no body data, as
      // with a chunk header, the loop simply feeds it again.
      if (ec == http::error::need_more || (!ec && used == 0)) {
        if (eof_) return Error("unexpected EOF");
        TAVREL_TRY(readMore());
        continue;
      }
      if (ec == http::error::partial_message) return Error("unexpected EOF");
      if (ec) return Errorf("read the answer: {}", ec.message());
    }
  }

 private:
  Status readMore() {
    char chunk[32 * 1024];
    TAVREL_ASSIGN_OR_RETURN(size_t n, conn_.Read(chunk, sizeof chunk));
    if (n == 0) {
      eof_ = true;
    } else {
      pending_.append(chunk, n);
    }
    return OK();
  }

  podmanAPIConn& conn_;
  http::response_parser<http::buffer_body> parser_;
  // Bytes taken from the connection that the parser has not used yet.
  std::string pending_;
  bool eof_ = false;
};

// ---- A sequence of JSON values in a body ----

class jsonValueStream {
 public:
  explicit jsonValueStream(bodyReadFunc read) : read_(std::move(read)) {}

  // The next value's text; nullopt once only white space was left.
  Result<std::optional<std::string>> next() {
    // Drop what earlier values used, keeping the bytes the scanner has seen
    // of the value in progress.
    const size_t used = scan_.InValue() ? scan_.ValueStart() : scan_.ValueEnd();
    if (used > 0) {
      buf_.erase(0, used);
      // The scanner holds offsets into buf_, so it must be told of the bytes removed from the
      // front.
      scan_.Discard(used);
    }
    while (scan_.Next(buf_) == JsonValueScanner::Found::kMore) {
      // Outside a value only white space has been seen, so the buffer can be emptied instead of
      // growing. Inside one, the size so far is checked before more is read.
      if (!scan_.InValue()) {
        scan_.Discard(buf_.size());
        buf_.clear();
      } else if (buf_.size() - scan_.ValueStart() > kMaxStreamValue) {
        return Errorf("a value of the stream exceeds {} bytes", kMaxStreamValue);
      }
      TAVREL_ASSIGN_OR_RETURN(bool more, fill());
      if (more) continue;
      // The body has ended. A bare number, for example, has no closing mark and is completed only
      // by this end, while an object still open was cut off.
      const JsonValueScanner::Rest rest = scan_.Finish(buf_);
      if (rest == JsonValueScanner::Rest::kNothing) return std::optional<std::string>();
      if (rest == JsonValueScanner::Rest::kCut) return Error("unexpected EOF");
      break;  // a value the end of the body ends
    }
    return std::optional<std::string>(scan_.ValueIn(buf_));
  }

 private:
  Result<bool> fill() {
    char chunk[16 * 1024];
    TAVREL_ASSIGN_OR_RETURN(size_t n, read_(chunk, sizeof chunk));
    buf_.append(chunk, n);
    return n > 0;
  }

  bodyReadFunc read_;
  std::string buf_;
  JsonValueScanner scan_;
};

// libssh may have no text for a failure, and the fallback keeps the message from ending in
// nothing.
std::string libsshText(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

// ---- Installing from an offline archive ----

// A pull that failed on an engine that is not ready any more: the
// engine's texts.
PullResult notReadyPull(const capsuleEngine& engine, const RuntimeStatus& now, const catalog::Capsule& capsule) {
  return FailedPull(engine.provider, capsule, now.Message, now.UserMessage, now.Diagnostics);
}

// Loads the archive, makes sure the image can be found under the capsule's reference, and takes
// the final inspection as the verdict.
PullResult installFromArchive(const Context& ctx, const capsuleEngine& engine, const std::string& archive,
                              const std::string& reference, const catalog::Capsule& capsule) {
  Diagnostics d = engine.base;
  d["archive"] = archive;
  CommandResult loaded = engine.run(ctx, loadArchiveArgs(archive));
  const std::string loadText = combinedOutput(loaded);
  if (loaded.ExitCode != 0) {
    return FailedPull(engine.provider, capsule, loadText, std::string(kInstallFailed), d);
  }
  // An archive may hold the image under another name. The name is then read from the load output
  // and tagged as the capsule's image. If the output gives no name, the inspection below fails and
  // reports it.
  if (engine.run(ctx, imageInspectArgs(reference)).ExitCode != 0) {
    const std::string loadedRef = loadedImageRef(loadText);
    if (!loadedRef.empty() && loadedRef != capsule.Image) {
      CommandResult tagged = engine.run(ctx, tagArgs(loadedRef, capsule.Image));
      if (tagged.ExitCode != 0) {
        // The loaded name goes into a copy, so it shows up only in the result of a failed tagging.
        Diagnostics withLoaded = d;
        withLoaded["loadedImage"] = loadedRef;
        return FailedPull(engine.provider, capsule, combinedOutput(tagged), std::string(kInstallFailed),
                          withLoaded);
      }
    }
  }
  CommandResult inspected = engine.run(ctx, imageInspectArgs(reference));
  if (inspected.ExitCode != 0) {
    return FailedPull(engine.provider, capsule, combinedOutput(inspected), std::string(kInstallFailed), d);
  }
  return SuccessfulPull(engine.provider, capsule, loadText, imageInspectDiagnostics(inspected.Stdout, d, capsule));
}

}  // namespace

// The mark for "the API was not usable". pullImage tests for it with Is to decide whether the
// podman command may still be tried, so errors that must not lead to a second pull have to stay
// without it.
const Error& errPodmanAPIUnanswered() {
  static const Error e{std::string(kUnansweredText)};
  return e;
}

// ---- Records ----

Status FromJson(const Json& j, podmanAPIPullProgress& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  f("status", out.status)("current", out.current)("total", out.total)("progressComponentID",
                                                                       out.progressComponentID);
  return f.status();
}

Status FromJson(const Json& j, podmanAPIPullReport& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  // pullProgress is optional: its presence is what tells a progress object from a line of console
  // text in pullThroughPodmanAPI.
  f("stream", out.stream)("error", out.error)("id", out.id)("pullProgress", out.pullProgress);
  return f.status();
}

Status FromJson(const Json& j, podmanAPIError& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  f("message", out.message)("cause", out.cause);
  return f.status();
}

Status FromJson(const Json& j, podmanSystemConnection& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  f("URI", out.URI)("Identity", out.Identity)("Default", out.Default);
  return f.status();
}

Status FromJson(const Json& j, containersAuthEntry& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  f("auth", out.auth)("username", out.username)("password", out.password);
  return f.status();
}

Status FromJson(const Json& j, containersAuthFile& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "");
  JsonFields f(j);
  f("auths", out.auths)("credsStore", out.credsStore)("credHelpers", out.credHelpers);
  return f.status();
}

// ---- Reaching the machine's Podman service ----

Result<podmanMachineConnection> parsePodmanMachineConnection(std::string_view text) {
  // Picks the default connection and takes apart its ssh URI: user core, port 2222 and path
  // /run/podman.sock become the three fields. The URI's host is not passed on.
  std::vector<podmanSystemConnection> entries;
  Status decoded = DecodeJson(TrimSpace(text), entries);
  if (!decoded.ok()) return Wrap(decoded.error(), "read podman's connections");
  auto found = std::find_if(entries.begin(), entries.end(), [](const podmanSystemConnection& c) { return c.Default; });
  if (found == entries.end()) return Errorf("podman has no default connection among {}", entries.size());
  Result<url::Url> address = url::Parse(found->URI);
  if (!address.ok()) return Wrap(address.error(), "read podman's default connection");
  podmanMachineConnection c;
  // At most nine digits are accepted, all of them decimal, so std::stoll below can neither throw
  // nor overflow.
  bool portOK = !address->port.empty() && address->port.size() <= 9 &&
                std::all_of(address->port.begin(), address->port.end(), [](char d) { return d >= '0' && d <= '9'; });
  if (portOK) c.port = std::stoll(address->port);
  // A machine's connection needs every one of these parts, so a default that lacks a user, a
  // socket path or an identity is refused here rather than failing during the dial.
  if (!portOK || address->scheme != "ssh" || address->user.empty() || address->path.empty() ||
      found->Identity.empty()) {
    return Errorf("podman's default connection is not a machine's: {}", found->URI);
  }
  c.identityPath = found->Identity;
  c.user = address->user;
  c.socketPath = address->path;
  return c;
}

// Takes over both the client and the channel; the destructor releases them.
machineSocketConn::machineSocketConn(std::unique_ptr<MachineSSHClient> client, void* channel)
    : client_(std::move(client)), channel_(channel) {}

machineSocketConn::~machineSocketConn() {
  // The channel belongs to the client's session, so it has to be freed before the client. After
  // Close the socket is already shut, and the polite channel close is left out.
  auto* ch = static_cast<ssh_channel>(channel_);
  if (!closed_) ssh_channel_close(ch);
  ssh_channel_free(ch);
  client_.reset();
}

// Returns 0 at the end of the stream. It polls in short steps instead of blocking in libssh, so
// that a Close from another task or a new deadline is noticed.
Result<size_t> machineSocketConn::Read(char* buf, size_t n) {
  auto* ch = static_cast<ssh_channel>(channel_);
  const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, 1 << 20));
  for (;;) {
    if (closed_) return Error("read: use of closed network connection");
    int got = ssh_channel_read_nonblocking(ch, buf, want, 0);
    if (got == SSH_ERROR) {
      // A Close during the read also surfaces as an SSH error, so the flag is looked at again to
      // report the real reason.
      if (closed_) return Error("read: use of closed network connection");
      return Errorf("read: {}", libsshText(client_->session(), "connection lost"));
    }
    if (got > 0) return static_cast<size_t>(got);
    // No bytes can mean either "nothing yet" or "finished"; only an ended or closed channel counts
    // as finished.
    if (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_closed(ch) != 0) return size_t{0};
    int waitMs = 200;
    const int64_t deadline = deadlineNs_;
    if (deadline != 0) {
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      if (now >= deadline) return Wrap(ErrReadTimeout(), "read");
      // Rounded up by one so that the last wait is not 0 ms, which would spin: with 50.4 ms left
      // the poll gets 51. The wait stays at most 200 ms.
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, (deadline - now) / 1000000 + 1));
    }
    pollfd p{client_->fd(), POLLIN, 0};
    // An interrupted poll is no failure; the loop goes round and checks everything again.
    if (::poll(&p, 1, waitMs) < 0 && errno != EINTR) return Wrap(ErrnoError(), "read");
  }
}

Status machineSocketConn::Write(std::string_view data) {
  auto* ch = static_cast<ssh_channel>(channel_);
  while (!data.empty()) {
    if (closed_) return Error("write: use of closed network connection");
    const uint32_t part = static_cast<uint32_t>(std::min<size_t>(data.size(), 1 << 20));
    int n = ssh_channel_write(ch, data.data(), part);
    if (n == SSH_ERROR || n < 0) return Errorf("write: {}", libsshText(client_->session(), "connection lost"));
    // libssh may accept less than it was offered, so only the written part is dropped and the loop
    // sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OK();
}

// 0 stands for "no deadline" in deadlineNs_. A real deadline at or before the clock's zero is
// therefore raised to 1, which still counts as passed.
void machineSocketConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  deadlineNs_ = deadline ? std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 deadline->time_since_epoch())
                                                 .count(),
                                             1)
                         : 0;
}

Status machineSocketConn::Close() {
  // Only the socket is touched here, so that any task may call it: the
  // channel and the session are freed by the destructor.
  closed_ = true;
  client_->Close();
  return OK();
}

// Logs in to the machine over SSH and opens a channel to the Unix socket at socketPath. On success
// the returned connection owns both client and channel.
Result<std::unique_ptr<podmanAPIConn>> dialMachineSocket(const Context& ctx, const std::string& hostKeyPinPath,
                                                         const std::string& identityPath, int64_t port,
                                                         const std::string& user, const std::string& socketPath) {
  auto [dialCtx, cancel] = WithTimeout(ctx, kDialLimit);
  ScopedCancel guard(cancel);
  TAVREL_ASSIGN_OR_RETURN(std::unique_ptr<MachineSSHClient> client,
                          dialMachineSSH(dialCtx, hostKeyPinPath, identityPath, port, user));
  MachineSSHClient* raw = client.get();
  // Opening the channel takes no context, so the hook closes the socket when dialCtx ends, which
  // makes the blocked call return.
  ContextHook hook(dialCtx, [raw] { raw->Close(); });
  ssh_channel channel = ssh_channel_new(client->session());
  Error failure;
  if (channel == nullptr) {
    failure = Error(libsshText(client->session(), "out of memory"));
  } else if (ssh_channel_open_forward_unix(channel, socketPath.c_str(), "127.0.0.1", 0) != SSH_OK) {
    failure = Error(libsshText(client->session(), "the channel was refused"));
  }
  hook.Disarm();
  // The context may have ended just after the channel opened, with the socket already closed by
  // the hook, so a success counts only if dialCtx is still live.
  if (!failure && dialCtx.Err()) failure = dialCtx.Err();
  if (failure) {
    // When the context ended, libssh's text describes only the closed socket, so the context's
    // error replaces it.
    if (Error e = dialCtx.Err()) failure = e;
    if (channel != nullptr) ssh_channel_free(channel);
    return Wrap(failure, "connect to podman's service in the machine");
  }
  return std::unique_ptr<podmanAPIConn>(std::make_unique<machineSocketConn>(std::move(client), channel));
}

namespace {

// The runtime's own Podman service on this computer, over its Unix socket.
class unixSocketConn : public podmanAPIConn {
 public:
  explicit unixSocketConn(UniqueFd fd) : conn_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_.Read(buf, n); }
  Status Write(std::string_view data) override { return conn_.Write(data); }
  void SetReadDeadline(std::optional<SteadyTime> deadline) override { conn_.SetReadDeadline(deadline); }
  Status Close() override {
    conn_.Close();
    return OK();
  }

 private:
  NetConn conn_;
};

Result<std::unique_ptr<podmanAPIConn>> dialUnixSocket(const std::string& socketPath) {
  sockaddr_un address{};
  // A path as long as the field is refused as well, since one byte must stay for the terminating
  // zero that the cleared address supplies.
  if (socketPath.size() >= sizeof(address.sun_path)) return Errorf("the socket path {} is too long", socketPath);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Wrap(ErrnoError(), "open a Unix socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return Wrapf(ErrnoError(), "dial unix {}", socketPath);
  }
  return std::unique_ptr<podmanAPIConn>(std::make_unique<unixSocketConn>(std::move(fd)));
}

}  // namespace

// Does the preparation now and returns a function that makes the connection later. What that
// function needs is captured by value, so it does not depend on runner.
Result<podmanAPIDialFunc> podmanAPIDialer(const Context& ctx, ManagedMachine& runner) {
  if (runner.machineIsComputer) {
    // With no machine in between, the service may not be running yet, so it is started before its
    // socket is handed out.
    TAVREL_TRY(runner.startEngineService(ctx));
    return podmanAPIDialFunc(
        [socket = runner.engineServiceSocket()](const Context&) { return dialUnixSocket(socket); });
  }
  CommandResult listed = runner.run(ctx, systemConnectionListArgs());
  if (listed.ExitCode != 0) return Errorf("list podman's connections: {}", combinedOutput(listed));
  TAVREL_ASSIGN_OR_RETURN(podmanMachineConnection c, parsePodmanMachineConnection(listed.Stdout));
  const std::string pin = managedMachineHostKeyPinPath(runner.home);
  return podmanAPIDialFunc([pin, c](const Context& dialCtx) {
    return dialMachineSocket(dialCtx, pin, c.identityPath, c.port, c.user, c.socketPath);
  });
}

// ---- The pull request ----

std::string podmanAPIPullURL(const podmanAPIPull& pull) {
  url::Values query;
  std::vector<std::string> parts = Split(pull.platform, "/");
  const char* names[] = {"OS", "Arch", "Variant"};
  // "linux/arm64/v8" gives OS=linux, Arch=arm64 and Variant=v8; "linux/amd64" gives no Variant.
  // Blank parts are left out, and an empty platform adds none of the three.
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    std::string part = TrimSpace(parts[i]);
    if (!part.empty()) query[names[i]] = {part};
  }
  query["pullProgress"] = {"true"};
  query["reference"] = {pull.reference};
  query["tlsVerify"] = {pull.tlsVerify ? "true" : "false"};
  return "http://" + std::string(kAPIHost) + "/v5.0.0/libpod/images/pull?" + url::EncodeQuery(query);
}

// Returns the "message" of a JSON error, or the trimmed body when it does not decode or carries no
// message. A failed read is described in the returned text, since the caller already has an error
// to report.
std::string podmanAPIErrorMessage(const bodyReadFunc& read) {
  std::string body;
  char chunk[8192];
  while (body.size() < kErrorBodyLimit) {
    Result<size_t> n = read(chunk, std::min(sizeof chunk, kErrorBodyLimit - body.size()));
    if (!n.ok()) return fmt::format("its answer could not be read ({})", n.error().message());
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  podmanAPIError answer;
  if (DecodeJson(body, answer).ok() && !answer.message.empty()) return answer.message;
  return TrimSpace(body);
}

// Sends the pull and follows its stream to the result. Failures before the answer's headers carry
// the unanswered mark, which permits the fallback; later ones do not, because the service has
// already taken up the pull.
pullOutcome pullThroughPodmanAPI(const Context& ctx, pullProgressTally& tally, const podmanAPIPull& pull) {
  const std::string address = podmanAPIPullURL(pull);
  // The request line takes only the path and query, so the scheme and host are cut from the front.
  const std::string target = address.substr(std::string_view("http://").size() + kAPIHost.size());
  // A failure before the answer's headers: the service was not usable,
  // unless the caller gave up.
  auto notAnswered = [&](const Error& failure) {
    if (Error e = ctx.Err()) return pullOutcome{"", e};
    return pullOutcome{"", Error::WithCause(fmt::format("{}: Post {}: {}", kUnansweredText, Quote(address),
                                                        failure.message()),
                                            errPodmanAPIUnanswered())};
  };
  if (Error e = ctx.Err()) return pullOutcome{"", e};
  if (!pull.dial) return notAnswered(Error("no way to reach the service"));

  std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + std::string(kAPIHost) +
                     "\r\nUser-Agent: tavrel\r\nContent-Length: 0\r\nConnection: close\r\n";
  if (!pull.registryAuth.empty()) {
    // A line break in the value would end the header and start another one. The error carries no
    // unanswered mark, so the pull stops here.
    if (pull.registryAuth.find_first_of("\r\n") != std::string::npos) {
      return pullOutcome{"", Error("build podman's API pull request: invalid X-Registry-Auth value")};
    }
    head += "X-Registry-Auth: " + pull.registryAuth + "\r\n";
  }
  head += "\r\n";

  Result<std::unique_ptr<podmanAPIConn>> dialled = pull.dial(ctx);
  if (!dialled.ok()) return notAnswered(dialled.error());
  std::unique_ptr<podmanAPIConn> conn = std::move(*dialled);
  podmanAPIConn* raw = conn.get();
  // Reads and writes on the connection take no context, so closing it is how the end of ctx
  // interrupts them.
  ContextHook closeOnEnd(ctx, [raw] { (void)raw->Close(); });
  // The body is closed on every return, before the connection goes.
  struct closer {
    ContextHook& hook;
    podmanAPIConn& conn;
    ~closer() {
      // The hook holds a bare pointer to the connection, so it is disarmed before the connection
      // is closed and destroyed.
      hook.Disarm();
      (void)conn.Close();
    }
  } closeAtEnd{closeOnEnd, *conn};

  if (Status sent = conn->Write(head); !sent.ok()) return notAnswered(sent.error());
  answerReader answer(*conn);
  // The limit applies to the headers alone and is lifted below, since a large layer may leave the
  // stream quiet for a long time.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + pull.answerLimit);
  if (Status got = answer.readHead(); !got.ok()) {
    if (Is(got.error(), ErrReadTimeout())) return notAnswered(Error("timeout awaiting response headers"));
    return notAnswered(got.error());
  }
  conn->SetReadDeadline(std::nullopt);
  const bodyReadFunc readBody = [&answer](char* buf, size_t n) { return answer.readBody(buf, n); };

  if (answer.status() != 200) {
    return pullOutcome{"", Errorf("podman's API refused the pull (status {}): {}", answer.status(),
                                  podmanAPIErrorMessage(readBody))};
  }

  std::string output;
  jsonValueStream stream(readBody);
  bool sawProgress = false;  // the service sends progress objects
  for (;;) {
    Result<std::optional<std::string>> value = stream.next();
    podmanAPIPullReport report;
    Status decoded = OK();
    if (!value.ok()) {
      decoded = value.error();
    } else if (!value->has_value()) {
      // The end of ctx closes the connection and so looks like a broken stream, which is why ctx
      // is asked first here and below.
      if (Error e = ctx.Err()) return pullOutcome{output, e};
      // A body that ends neatly but brought neither an id nor an error is not a success.
      return pullOutcome{output, Error("podman's API pull stream ended without a result")};
    } else {
      decoded = DecodeJson(**value, report);
    }
    if (!decoded.ok()) {
      if (Error e = ctx.Err()) return pullOutcome{output, e};
      return pullOutcome{output, Wrap(decoded.error(), "read podman's API pull stream")};
    }
    if (report.pullProgress) {
      sawProgress = true;
      const podmanAPIPullProgress& p = *report.pullProgress;
      // A skipped layer is one the engine already has, so it is counted as reused and not as
      // downloaded.
      if (p.status == "skipped") {
        tally.reuse(p.progressComponentID);
      } else if (!p.progressComponentID.empty()) {
        tally.layer(p.progressComponentID, p.current, p.total, p.status == "success");
      }
    } else {
      output += report.stream;
      // Console lines drive the tally only until the first progress object, so that a layer is not
      // counted from both sources. "Copying blob sha256:ab" passes on "sha256:ab"; any other
      // non-empty text ends the copying phase.
      if (!sawProgress && !report.stream.empty()) {
        constexpr std::string_view kCopyingBlob = "Copying blob ";
        const std::string line = TrimSpace(report.stream);
        if (HasPrefix(line, kCopyingBlob)) {
          tally.copying(TrimSpace(line.substr(kCopyingBlob.size())));
        } else {
          tally.copyingDone();
        }
      }
    }
    // Checked after the object's own output was recorded, and error before id, so an object with
    // both is a failure. The first id ends the pull, and the rest of the stream is not read.
    if (!report.error.empty()) return pullOutcome{output, Errorf("podman's API pull failed: {}", report.error)};
    if (!report.id.empty()) return pullOutcome{output, Error()};
  }
}

// ---- Registry credentials ----

Result<registryCredentialMap> readRegistryCredentials(const std::string& path) {
  // A missing file simply means there are no credentials. Any other problem is returned, which
  // pullMeasured turns into the unanswered mark so that podman reads the file itself.
  Result<std::string> body = ReadFile(path);
  if (!body.ok()) {
    if (IsErrno(body.error(), ENOENT)) return registryCredentialMap{};
    return Wrap(body.error(), "read the registry auth file");
  }
  containersAuthFile file;
  if (Status decoded = DecodeJson(*body, file); !decoded.ok()) {
    return Wrap(decoded.error(), "read the registry auth file");
  }
  // Helpers are not run here. Refusing the whole file avoids sending a request that lacks some of
  // the credentials.
  if (!file.credsStore.empty() || !file.credHelpers.empty()) {
    return Error("the registry auth file leaves credentials to a helper program");
  }
  registryCredentialMap out;
  for (const auto& [registry, entry] : file.auths) {
    if (entry.auth.empty()) {
      out[registry] = registryCredentials{entry.username, entry.password};
      continue;
    }
    Result<std::string> decoded = Base64Decode(entry.auth);
    if (!decoded.ok()) return Wrapf(decoded.error(), "read the registry auth file's entry for {}", registry);
    // Split at the first colon, as a password may contain more: "bob:a:b" gives user bob and
    // password a:b.
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Errorf("the registry auth file's entry for {} has no password", registry);
    out[registry] = registryCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  }
  return out;
}

Result<std::string> podmanAPIRegistryAuth(const registryCredentialMap& credentials) {
  // An empty result tells pullThroughPodmanAPI to leave the X-Registry-Auth header out.
  if (credentials.empty()) return std::string();
  Json j = Json::object();
  for (const auto& [registry, c] : credentials) {
    j[registry] = Json{{"username", c.username}, {"password", c.password}};
  }
  return Base64Encode(DumpJson(j), Base64::Url);
}

// ---- Downloads ----

std::string capsulePullPlatform(const catalog::Capsule& capsule) {
  // The first entry that is not blank wins: "" followed by " linux/arm64 " gives "linux/arm64".
  // With none, the pull names no platform.
  for (const std::string& entry : capsule.Architecture) {
    std::string trimmed = TrimSpace(entry);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// Uses the same reference, platform and TLS choice as pullMeasured, so the fallback fetches the
// same image. Change the two together.
std::vector<std::string> managedPullArgs(const catalog::Capsule& capsule) {
  return pullArgs(capsuleImageRef(capsule), capsulePullPlatform(capsule),
                  !shouldDisableTLSVerifyForPull(capsule.Image));
}

// Pulls through the API while a tally reports progress. Each failure in the preparation is marked
// unanswered, because nothing was sent yet and the podman command can still do the work.
pullOutcome pullMeasured(const Context& ctx, ManagedMachine& runner, const PullProgressFunc& report,
                         const catalog::Capsule& capsule) {
  Result<podmanAPIDialFunc> dial = podmanAPIDialer(ctx, runner);
  if (!dial.ok()) return pullOutcome{"", unanswered(dial.error())};
  Result<registryCredentialMap> credentials = readRegistryCredentials(runner.home.AuthFile);
  if (!credentials.ok()) return pullOutcome{"", unanswered(credentials.error())};
  Result<std::string> auth = podmanAPIRegistryAuth(*credentials);
  if (!auth.ok()) return pullOutcome{"", unanswered(auth.error())};

  // The layer sizes are read under a context of their own, so the reading can be stopped when the
  // pull is over without cancelling the caller's ctx.
  auto [sizesCtx, cancelSizes] = WithCancel(ctx);
  pullProgressSettings settings;
  settings.declared = capsule.DownloadSizeBytes;
  // Credentials and capsule are copied into the function, but runner is held by reference and must
  // live as long as the tally may call it.
  settings.readSizes = [sizesCtx = sizesCtx, &runner, creds = *credentials,
                        capsule]() -> std::optional<pullLayerSizes> {
    Result<layerSizeMap> sizes = layerSizes(sizesCtx, runner, creds, capsule);
    if (!sizes.ok()) {
      // A reading that was cancelled is the usual end of a pull and is not worth a log line.
      if (!sizesCtx.Err()) {
        Logf("managed runtime: the download of {} has no whole size, as some of its layers are here already: {}",
             capsule.ID, sizes.error().message());
      }
      return std::nullopt;
    }
    return *sizes;
  };
  settings.report = report;
  pullProgressTally tally(std::move(settings));

  podmanAPIPull pull;
  pull.dial = std::move(*dial);
  pull.reference = capsuleImageRef(capsule);
  pull.platform = capsulePullPlatform(capsule);
  pull.tlsVerify = !shouldDisableTLSVerifyForPull(capsule.Image);
  pull.registryAuth = std::move(*auth);
  pullOutcome out = pullThroughPodmanAPI(ctx, tally, pull);
  tally.end();
  cancelSizes();
  return out;
}

// Without a progress listener the podman command does the pull directly. Otherwise the API is
// tried, and both routes come back as a CommandResult, so managedPullCapsule need not know which
// one ran.
CommandResult pullImage(const Context& ctx, ManagedMachine& runner, const catalog::Capsule& capsule) {
  PullProgressFunc report = PullProgressFrom(ctx);
  if (!report) return runner.run(ctx, managedPullArgs(capsule));
  pullOutcome measured = pullMeasured(ctx, runner, report, capsule);
  // Only an unusable API leads to a second attempt. A refused or failed pull is final, and so is
  // one whose caller has given up.
  if (measured.error && Is(measured.error, errPodmanAPIUnanswered()) && !ctx.Err()) {
    Logf("managed runtime: pulling {} with podman pull, without progress: {}", capsule.ID,
         measured.error.message());
    return runner.run(ctx, managedPullArgs(capsule));
  }
  CommandResult result;
  result.Stdout = std::move(measured.output);
  if (measured.error) {
    result.Stderr = measured.error.message();
    // The API has no exit code, so 1 stands for any failure.
    result.ExitCode = 1;
  }
  return result;
}

// The order of the checks matters: a present image needs neither disk space nor a network, and a
// configured archive is used before any registry is asked.
PullResult managedPullCapsule(const Context& ctx, ManagedMachine& runner, const RuntimeStatus& runtime,
                              const catalog::Capsule& capsule) {
  if (!runtime.Ready) {
    return FailedPull(kManagedProvider, capsule, runtime.Message, runtime.UserMessage, runtime.Diagnostics);
  }
  const capsuleEngine engine = managedCapsuleEngine(runner, capsule);
  const std::string reference = capsuleImageRef(capsule);

  CommandResult present = engine.run(ctx, imageInspectArgs(reference));
  if (present.ExitCode == 0) {
    return SuccessfulPull(engine.provider, capsule, "capsule image is already downloaded",
                          imageInspectDiagnostics(present.Stdout, engine.base, capsule));
  }

  if (capsule.Requires.DiskMB > 0) {
    Diagnostics d = engine.base;
    // 2048 MB is 2147483648 bytes. Above 8796093022207 MB the product would overflow, so the
    // requirement is capped at the largest value instead of turning negative.
    const int64_t required =
        capsule.Requires.DiskMB > INT64_MAX / 1048576 ? INT64_MAX : capsule.Requires.DiskMB * 1048576;
    DiskSpaceVerdict verdict =
        checkDiskSpace(runner.freeDiskSpace, runner.home.Root, required, "download " + capsule.DisplayName, d);
    if (verdict.Short) {
      d["stage"] = "disk-space";
      return FailedPull(engine.provider, capsule, verdict.Message, verdict.UserMessage, d);
    }
  }

  // A registry on this computer's loopback is reached over plain HTTP.
  if (const std::string host = imageRegistryHost(reference);
      runner.machineIsComputer && url::IsLoopbackHost(host)) {
    {
      // The registry is the part before the first slash, port included: "localhost:5000/app:1"
      // gives "localhost:5000". This has to come before the pull, which would otherwise expect
      // TLS.
      if (Status st = runner.trustLoopbackRegistry(reference.substr(0, reference.find('/'))); !st) {
        return FailedPull(engine.provider, capsule, st.error().message(), std::string(kDownloadFailed), engine.base);
      }
    }
  }
  const std::string archive = findConfiguredCapsuleArchive(runner, capsule);
  if (!archive.empty()) return installFromArchive(ctx, engine, archive, reference, capsule);

  CommandResult pulled = pullImage(ctx, runner, capsule);
  if (pulled.ExitCode != 0) {
    // If the engine stopped during the pull, its own status explains the failure better than the
    // command's output. The same question is asked after a failed inspection.
    if (std::optional<RuntimeStatus> now = engine.stopped(ctx)) return notReadyPull(engine, *now, capsule);
    return FailedPull(engine.provider, capsule, combinedOutput(pulled), std::string(kDownloadFailed), engine.base);
  }
  CommandResult inspected = engine.run(ctx, imageInspectArgs(reference));
  if (inspected.ExitCode != 0) {
    if (std::optional<RuntimeStatus> now = engine.stopped(ctx)) return notReadyPull(engine, *now, capsule);
    // The pull claimed success but the image cannot be inspected, so the user is told it was not
    // verified rather than not downloaded.
    return FailedPull(engine.provider, capsule, combinedOutput(inspected), std::string(kNotVerified), engine.base);
  }
  return SuccessfulPull(engine.provider, capsule, combinedOutput(pulled),
                        imageInspectDiagnostics(inspected.Stdout, engine.base, capsule));
}

// Unlike managedPullCapsule it pulls even when the image is present, and it checks neither disk
// space nor archives. recheck goes into the engine, whose stopped call tells whether the runtime
// went away.
PullResult containerPullCapsule(const Context& ctx, std::string_view kind, const RuntimeStatus& runtime,
                                const CommandFunc& run, const catalog::Capsule& capsule, const ReadyFunc& recheck) {
  if (!runtime.Ready) return FailedPull(kind, capsule, runtime.Message, runtime.UserMessage, runtime.Diagnostics);
  const capsuleEngine engine = containerCapsuleEngine(kind, run, capsule, recheck);
  const std::string reference = capsuleImageRef(capsule);
  // No platform is named, and TLS verification stays on.
  CommandResult pulled = engine.run(ctx, pullArgs(reference, "", true));
  if (pulled.ExitCode != 0) {
    if (std::optional<RuntimeStatus> now = engine.stopped(ctx)) return notReadyPull(engine, *now, capsule);
    return FailedPull(engine.provider, capsule, combinedOutput(pulled), std::string(kDownloadFailed), engine.base);
  }
  CommandResult inspected = engine.run(ctx, imageInspectArgs(reference));
  // A failed inspection only leaves its fields out.
  const std::string inspectOutput = inspected.ExitCode == 0 ? inspected.Stdout : "";
  return SuccessfulPull(engine.provider, capsule, combinedOutput(pulled),
                        imageInspectDiagnostics(inspectOutput, engine.base, capsule));
}

}  // namespace tavrel::images
