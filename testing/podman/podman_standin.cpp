// A stand-in for the managed runtime's podman.exe, for tests. It shows
// what it was started with:
//   podman.exe env               each environment entry on a line
//   podman.exe args A B ...      each argument after "args" on a line
//   podman.exe cat               standard input copied to standard output
//   podman.exe exit N [TEXT]     TEXT on standard error, exit code N
//   podman.exe serve             "serving" on a line, then waits to be stopped
// Anything else is refused with exit code 125, as Podman refuses a command
// it does not know.
//
// Scripted engine: when a folder named "standin-machine" lies beside the
// program, the stand-in plays a Podman client with one machine instead
// (the commands above keep working). The folder holds:
//   state              "stopped", "running" or "starting"; missing or
//                      anything else: no machine
//   containers         container names, one a line ("ps" lists them, "rm"
//                      takes them away)
//   networks           network names, one a line ("network ls", "network rm")
//   calls              every command line, appended, arguments joined by " "
// A command is known by its key: "machine-<verb>" or "network-<verb>", else
// its first argument ("info", "ps", "rm", "version" for --version). For a
// key K, "K.sleep" holds milliseconds to wait before answering, and when
// any of "K.out", "K.err" or "K.exit" exists the answer is those files
// (standard output, standard error, exit code; 0 when missing) and nothing
// changes; otherwise the command acts on the state as Podman would.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kMachine = "tavrel-runtime";

bool readFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string trimmed(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

std::vector<std::string> lines(const fs::path& p) {
  std::string text;
  std::vector<std::string> out;
  if (!readFile(p, text)) return out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Drops `name` from the list file; false when it was not there.
bool dropLine(const fs::path& p, const std::string& name) {
  std::vector<std::string> kept;
  bool found = false;
  for (const std::string& line : lines(p)) {
    if (line == name) {
      found = true;
    } else {
      kept.push_back(line);
    }
  }
  std::string text;
  for (const std::string& line : kept) text += line + "\n";
  writeFile(p, text);
  return found;
}

class ScriptedEngine {
 public:
  ScriptedEngine(fs::path dir, std::vector<std::string> args) : dir_(std::move(dir)), args_(std::move(args)) {}

  int answer() {
    std::string joined;
    for (const std::string& a : args_) joined += (joined.empty() ? "" : " ") + a;
    std::ofstream(dir_ / "calls", std::ios::app) << joined << "\n";

    const std::string key = commandKey();
    std::string text;
    if (readFile(dir_ / (key + ".sleep"), text)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(text.c_str())));
    }
    bool scripted = false;
    int code = 0;
    if (readFile(dir_ / (key + ".out"), text)) {
      std::cout << text;
      scripted = true;
    }
    if (readFile(dir_ / (key + ".err"), text)) {
      std::cerr << text;
      scripted = true;
    }
    if (readFile(dir_ / (key + ".exit"), text)) {
      code = std::atoi(text.c_str());
      scripted = true;
    }
    return scripted ? code : simulate(key);
  }

 private:
  std::string arg(size_t i) const { return i < args_.size() ? args_[i] : ""; }
  std::string lastArg() const { return args_.empty() ? "" : args_.back(); }

  std::string commandKey() const {
    if (arg(0) == "machine" || arg(0) == "network") return arg(0) + "-" + arg(1);
    if (arg(0) == "--version") return "version";
    return arg(0);
  }

  std::string state() const {
    std::string s;
    readFile(dir_ / "state", s);
    s = trimmed(s);
    return s == "stopped" || s == "running" || s == "starting" ? s : "";
  }
  void setState(const std::string& s) { writeFile(dir_ / "state", s + "\n"); }

  int fail(const std::string& message) {
    std::cerr << "Error: " << message << "\n";
    return 125;
  }
  // Lists the names of a list file; removes the last argument from it.
  int list(const char* file) {
    for (const std::string& name : lines(dir_ / file)) std::cout << name << "\n";
    return 0;
  }
  int remove(const char* file, const std::string& notFound) {
    if (!dropLine(dir_ / file, lastArg())) return fail(notFound);
    std::cout << lastArg() << "\n";
    return 0;
  }
  int noMachine() { return fail(std::string(kMachine) + ": VM does not exist"); }

  int simulate(const std::string& key) {
    const std::string s = state();
    if (key == "version") {
      std::cout << "podman version 5.5.2\n";
      return 0;
    }
    if (key == "info") {
      if (s != "running") {
        return fail("Cannot connect to Podman. Please verify your connection to the Linux system");
      }
      std::cout << "{\"host\":{\"arch\":\"amd64\"}}\n";
      return 0;
    }
    if (key == "machine-list") {
      std::cout << "NAME        VM TYPE     CREATED        LAST UP\n";
      if (!s.empty()) {
        const std::string up = s == "running" ? "Currently running" : s == "starting" ? "Currently starting" : "1 hour ago";
        std::cout << kMachine << "*  wsl  2 hours ago  " << up << "\n";
      }
      return 0;
    }
    if (key == "machine-inspect") {
      if (s.empty()) return noMachine();
      std::cout << "[{\"Name\":\"" << kMachine << "\",\"State\":\"" << s << "\"}]\n";
      return 0;
    }
    if (key == "machine-init") {
      if (!s.empty()) return fail(std::string(kMachine) + ": VM already exists");
      setState("stopped");
      std::cout << "Machine init complete\n";
      return 0;
    }
    if (key == "machine-start") {
      if (s.empty()) return noMachine();
      if (s != "stopped") return fail("unable to start \"" + std::string(kMachine) + "\": machine already running");
      setState("running");
      std::cout << "Machine \"" << kMachine << "\" started successfully\n";
      return 0;
    }
    if (key == "machine-stop") {
      if (s.empty()) return noMachine();
      if (s == "stopped") return fail("unable to stop \"" + std::string(kMachine) + "\": machine not running");
      setState("stopped");
      return 0;
    }
    if (key == "machine-rm") {
      if (s.empty()) return noMachine();
      fs::remove(dir_ / "state");
      std::cout << "Removed machine \"" << kMachine << "\"\n";
      return 0;
    }
    if (key == "machine-set") return s.empty() ? noMachine() : 0;
    if (key == "ps") return list("containers");
    if (key == "rm") return remove("containers", "no container with name or ID \"" + lastArg() + "\" found");
    if (key == "network-ls") return list("networks");
    if (key == "network-rm") {
      return remove("networks", "unable to find network with name or ID " + lastArg() + ": network not found");
    }
    return fail("unrecognized command `podman " + arg(0) + "`");
  }

  fs::path dir_;
  std::vector<std::string> args_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::cout << *e << "\n";
    return 0;
  }
  if (command == "args") {
    for (int i = 2; i < argc; ++i) std::cout << argv[i] << "\n";
    return 0;
  }
  if (command == "cat") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (command == "exit" && argc > 2) {
    if (argc > 3) std::cerr << argv[3];
    return std::atoi(argv[2]);
  }
  if (command == "serve") {
    std::cout << "serving" << std::endl;
    for (;;) ::pause();
  }
  std::error_code ec;
  const fs::path scripted = fs::read_symlink("/proc/self/exe", ec).parent_path() / "standin-machine";
  if (!ec && fs::is_directory(scripted)) {
    return ScriptedEngine(scripted, std::vector<std::string>(argv + 1, argv + argc)).answer();
  }
  std::cerr << "Error: unrecognized command `podman " << command << "`\n";
  return 125;
}
