// The gate program's command line and start-up.
#include "gate/gate.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/net_conn.h"
#include "base/text.h"
#include "base/thread.h"
#include "localrelay/localrelay.h"

namespace tavrel::gate {

namespace {

// One table serves both the check for known names and the usage text. The default here is only
// printed; the value a flag really starts with is the member initialiser in Flags, so the two must
// be changed together.
struct flagInfo {
  std::string_view name;
  std::string_view typeName;  // as the usage text shows it
  std::string_view usage;
  std::string_view defaultValue;
};

// In the order the usage text lists them (by name).
constexpr flagInfo kFlags[] = {
    {"listen", "string", "address the gate listens on, the session's published port", ":29185"},
    {"relay", "value",
     "name=address: carry the app's connections to address, inside the session's network, to "
     "Tavrel's waiting connections for name",
     ""},
    {"turn-listen", "string",
     "address of the session's picture relay, with its credentials in the environment; empty "
     "runs none",
     ""},
    {"upstream", "string", "the app's address inside the session's network",
     "http://127.0.0.1:5000"},
};

// Expects a name that knownFlag has accepted, as the last branch takes every remaining name for
// turn-listen. A new row in kFlags therefore needs its own branch here. A repeated flag overwrites
// the earlier value, except relay, which collects them in order.
void setFlag(Flags& f, std::string_view name, std::string value) {
  if (name == "listen") {
    f.listen = std::move(value);
  } else if (name == "upstream") {
    f.upstream = std::move(value);
  } else if (name == "relay") {
    f.relayFlags.push_back(std::move(value));
  } else {
    f.turnListen = std::move(value);
  }
}

bool knownFlag(std::string_view name) {
  for (const flagInfo& f : kFlags) {
    if (f.name == name) return true;
  }
  return false;
}

// Logs the line and ends the process with status 1.
[[noreturn]] void fatal(const std::string& line) {
  LogLine(line);
  // Skips destructors and exit handlers, so a relay thread can end the process while other threads
  // are still running.
  std::_Exit(1);
}

// A listen address as the system's listeners take it: a bare ":port"
// means every IPv4 interface of the namespace.
std::string everyInterface(const std::string& address) {
  return !address.empty() && address.front() == ':' ? "0.0.0.0" + address : address;
}

// The process ends on SIGTERM or SIGINT also as the first process of its
// container, where signals without a handler are ignored.
void endOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the signal mask of the thread that starts them. Blocking here, before Run
  // starts any other thread, leaves the signals pending for sigwait below instead of being
  // delivered elsewhere.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StartThread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    // The shell's convention for death by signal: SIGTERM (15) gives 143, SIGINT (2) gives 130.
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const flagInfo& f : kFlags) {
    out += fmt::format("  -{} {}\n    \t{}", f.name, f.typeName, f.usage);
    if (!f.defaultValue.empty()) out += fmt::format(" (default {})", Quote(f.defaultValue));
    out += "\n";
  }
  return out;
}

ParsedFlags ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  ParsedFlags out;
  auto failed = [&](const std::string& complaint) {
    out.exitCode = 2;
    out.message = complaint + "\n" + Usage(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or a word without a dash ends the flags; whatever follows is ignored without a
    // complaint.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view name = a.substr(dashes);
    // Refuses forms such as "---listen" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed(fmt::format("bad flag syntax: {}", a));
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Tested before a value is asked for, so that "-h" works as the last argument.
    if (!knownFlag(name)) {
      if (name == "h" || name == "help") {
        out.exitCode = 0;
        out.message = Usage(program);
        return out;
      }
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return failed(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-listen -upstream" sets listen to
      // "-upstream".
      value = args[++i];
    }
    setFlag(out.flags, name, std::move(*value));
  }
  return out;
}

int Run(const std::vector<std::string>& argv, const Getenv& getenv) {
  const std::string program = argv.empty() ? std::string(kProgramName) : argv[0];
  ParsedFlags parsed =
      ParseFlags(program, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  // Tests whether a code is present, not its value, so a help request with code 0 ends here too.
  if (parsed.exitCode) {
    WriteConsole(parsed.message);
    return *parsed.exitCode;
  }
  const Flags& flags = parsed.flags;
  // Has to stay ahead of the relay threads and servers started below, which must inherit the
  // blocked signals.
  endOnSignals();

  auto upstream = url::Parse(flags.upstream);
  if (!upstream.ok() || upstream->scheme.empty() || upstream->hostname.empty()) {
    fatal(fmt::format("{}: upstream {} must be an absolute URL", kProgramName, Quote(flags.upstream)));
  }

  std::shared_ptr<sessiongate::Relays> relays;
  if (!flags.relayFlags.empty()) {
    std::vector<std::pair<std::string, std::string>> routes;
    std::vector<std::string> names;
    for (const std::string& value : flags.relayFlags) {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        fatal(fmt::format("{}: -relay {} must be name=address", kProgramName, Quote(value)));
      }
      routes.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      names.push_back(value.substr(0, eq));
    }
    auto made = sessiongate::NewRelays(getenv(kRelayTokenVariable), names);
    if (!made.ok()) {
      fatal(fmt::format("{}: {} ({})", kProgramName, made.error().message(), kRelayTokenVariable));
    }
    relays = *made;
    for (const auto& [name, address] : routes) {
      auto listener = TcpListener::Listen(everyInterface(address));
      if (!listener.ok()) {
        fatal(fmt::format("{}: relay {}: {}", kProgramName, name, listener.error().message()));
      }
      // Shared with the detached thread, whose copy keeps the listener alive after this loop
      // iteration ends.
      std::shared_ptr<TcpListener> l = std::move(*listener);
      StartThread([relays, name = name, l] {
        Status served = relays->Serve(name, *l);
        // Serve is expected to run for good, so its return, even with an OK status, takes the
        // whole gate down.
        fatal(fmt::format("{}: relay {} stopped: {}", kProgramName, name,
                          served.ok() ? "accepting ended" : served.error().message()));
      }).detach();
      Logf("{}: relay {} listening on {}", kProgramName, name, address);
    }
  }

  // Declared outside the block so that the relay stays alive while the closing loop runs.
  std::unique_ptr<localrelay::Relay> pictureRelay;
  if (!flags.turnListen.empty()) {
    localrelay::Credentials credentials{getenv(kTurnUsernameVariable),
                                        getenv(kTurnPasswordVariable)};
    auto started = localrelay::Relay::Start(flags.turnListen, credentials);
    if (!started.ok()) {
      fatal(fmt::format("{}: picture relay: {}", kProgramName, started.error().message()));
    }
    pictureRelay = std::move(*started);
    Logf("{}: picture relay listening on {}", kProgramName, flags.turnListen);
  }

  HttpServerOptions options;
  options.address = everyInterface(flags.listen);
  options.read_header_timeout = std::chrono::seconds(10);
  // No limit on how long a kept-alive connection may wait.
  options.idle_timeout = std::chrono::hours(24 * 365);
  // Without a relay flag, relays is null here and the handler answers relay paths with 404.
  auto server = HttpServer::Start(Handler(*upstream, relays), options);
  if (!server.ok()) fatal(fmt::format("{}: {}", kProgramName, server.error().message()));
  Logf("{}: listening on {} for {}", kProgramName, flags.listen, upstream->Host());

  // Nothing closes the server: the gate serves until its container goes.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tavrel::gate
