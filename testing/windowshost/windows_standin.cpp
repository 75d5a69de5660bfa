// A scripted stand-in for the Windows programs of the host check. Install
// it under the names wsl.exe, powershell.exe and shutdown.exe; each call
// is answered from the folder named by TAVREL_WINDOWS_STANDIN_DIR.
//
// A call's key is the program's name without ".exe", and for wsl the
// first argument without its dashes ("wsl-status", "wsl-version"); for
// powershell "powershell-elevated" when the -Command script asks for the
// administrator prompt ("-Verb RunAs"), else "powershell-probe"; for
// shutdown "shutdown".
//
// The n-th call of a key is answered from the files <key>.<n>.exit (the
// exit code, 0 when missing), <key>.<n>.out and <key>.<n>.err (bytes for
// the two outputs, copied as they are) and <key>.<n>.sleep (seconds to
// wait first). When no file of call n exists, the highest earlier call
// that has one answers again; with none at all the call exits with 0 and
// prints nothing.
//
// Every call is logged: its key as a line of "calls", and its arguments
// and environment, each entry ended by a zero byte, in call-<seq>.args and
// call-<seq>.env (seq counted from 1 over all keys).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& data, bool append = false) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << data;
}

std::string keyOf(const std::string& argv0, const std::vector<std::string>& args) {
  std::string name = fs::path(argv0).filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
  if (name == "wsl") {
    std::string first = args.empty() ? "" : args[0];
    first.erase(0, first.find_first_not_of('-'));
    return "wsl-" + first;
  }
  if (name == "powershell") {
    auto command = std::find(args.begin(), args.end(), "-Command");
    bool elevated = command != args.end() && command + 1 != args.end() &&
                    (command + 1)->find("-Verb RunAs") != std::string::npos;
    return elevated ? "powershell-elevated" : "powershell-probe";
  }
  return name;
}

bool hasAnswer(const fs::path& dir, const std::string& key, int n) {
  for (const char* ext : {".exit", ".out", ".err", ".sleep"}) {
    if (fs::exists(dir / (key + "." + std::to_string(n) + ext))) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirVar = std::getenv("TAVREL_WINDOWS_STANDIN_DIR");
  if (dirVar == nullptr || *dirVar == '\0') {
    std::cerr << "TAVREL_WINDOWS_STANDIN_DIR is not set\n";
    return 126;
  }
  const fs::path dir = dirVar;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string key = keyOf(argv[0], args);

  // The call's number for its key, and its place in the log.
  int n = std::atoi(readFile(dir / (key + ".count")).c_str()) + 1;
  writeFile(dir / (key + ".count"), std::to_string(n));
  std::string calls = readFile(dir / "calls");
  int seq = static_cast<int>(std::count(calls.begin(), calls.end(), '\n')) + 1;
  writeFile(dir / "calls", key + "\n", true);
  std::string joined;
  for (const std::string& a : args) joined += a + '\0';
  writeFile(dir / ("call-" + std::to_string(seq) + ".args"), joined);
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + '\0';
  writeFile(dir / ("call-" + std::to_string(seq) + ".env"), env);

  int m = n;
  while (m > 1 && !hasAnswer(dir, key, m)) --m;
  const std::string base = key + "." + std::to_string(m);
  if (fs::exists(dir / (base + ".sleep"))) {
    ::sleep(static_cast<unsigned>(std::atoi(readFile(dir / (base + ".sleep")).c_str())));
  }
  std::cout << readFile(dir / (base + ".out")) << std::flush;
  std::cerr << readFile(dir / (base + ".err")) << std::flush;
  return std::atoi(readFile(dir / (base + ".exit")).c_str());
}
