/*
 * Checks how a session's gate container is created, started and removed, along with the program
 * file it mounts and the health question asked before an attach. Most start and remove tests hand
 * the code a scripted engine through a CommandFunc, then read back the recorded argument lists,
 * contexts and env file. The program-file tests work on real folders steered by environment
 * variables such as TMPDIR and XDG_RUNTIME_DIR, so each test sets those before its first call. The
 * attach tests talk to a small loopback server, and the last group drives a real podman with an
 * imported image, skipping itself where podman is missing. The loopback ports chosen for the gate
 * and its turn are picked once per process, so a start and the expectations about it agree.
 */
#include "runner/gate_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/text.h"
#include "base/process.h"
#include "base/tar.h"
#include "base/test_support.h"
#include "runner/ports.h"

namespace tavrel::runner {
namespace {

// A loopback port free when the tests start: the gate checks that its port
// is still free before it creates anything.
std::string gatePort() {
  // The static keeps one answer for the whole process. A fresh port at each call would make the
  // expected "-p" argument differ from the one the start was given.
  static const std::string port = std::to_string(anyFreeLoopbackPort().value());
  return port;
}

// A temporary folder of the test's own as TMPDIR: the gate's program files
// and env files go there.
struct ownTmp {
  // Member order matters: the folder must exist before its path goes into TMPDIR, and on the way
  // out the variables are restored before the folder is deleted. XDG_RUNTIME_DIR is cleared
  // because a runtime folder from the caller's environment could otherwise take the files.
  testing::TempDir dir;
  testing::ScopedEnv env{"TMPDIR", dir.path()};
  testing::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", std::nullopt};
};

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

catalog::Capsule gatedCapsule() {
  catalog::Capsule c;
  c.ID = "office";
  c.Image = "registry.example/office:1";
  c.Digest = "sha256:abc";
  c.Architecture = {"linux/amd64"};
  c.Contract.ContainerPort = 8080;
  return c;
}

// The picture relay's port: free, as the gate checks before it creates
// anything.
int turnPort() {
  // Fixed on first use like gatePort(), since one test asks for it several times and needs the
  // same number each time.
  static const int port = anyFreeLoopbackPort().value();
  return port;
}

// Builds equal plans at every call, so a test can pass one to the start and call again for the
// values it expects to find.
sessionTURN turnPlan() {
  sessionTURN t;
  t.port = turnPort();
  t.credentials = {"u0o1q8d1v3w1m5h0d2t2zqlrxnphatnr", "p0g9s4f6m4p3r6d7h6v3pjvoklatxpds"};
  return t;
}

sessionRelayPlan relayPlan() {
  return {std::string(64, 'a'), {{"upload", "127.0.0.1:29186", "127.0.0.1:43000"},
                                 {"model", "127.0.0.1:29187", "127.0.0.1:43001"}}};
}

// A scripted engine: every command is recorded; the first scripted failure
// whose words begin the command answers it, else exit 0.
struct fakeEngine {
  // Matches whole leading words. A prefix of {"rm"} answers "rm -f s-gate" but not "network rm -f
  // s-gate", whose first word is "network". With several matches the earliest entry in the list
  // wins.
  struct failure {
    std::vector<std::string> prefix;
    CommandResult result;
  };
  std::vector<failure> failures;
  std::vector<std::vector<std::string>> commands;
  // Runs parallel to commands: entry i belongs to command i. It is sampled when the command
  // arrives, before onCreate can cancel anything.
  std::vector<bool> cancelled;   // whether each command's context had ended
  std::string envFileText;       // what the create's env file held
  mode_t envFileMode = 0;
  // Called during "create", before the scripted result is looked up, so a test can change the
  // world while the launch is halfway through.
  std::function<void()> onCreate;

  // Records the call first, then inspects a create's env file, then picks the answer. The file has
  // to be read here, during the command, because it is deleted once the create is over.
  CommandResult answer(const Context& ctx, const std::vector<std::string>& args) {
    commands.push_back(args);
    cancelled.push_back(ctx.Done());
    if (!args.empty() && args[0] == "create") {
      // Stopping one short of the end keeps args[i + 1] in range even if "--env-file" were the
      // last word.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--env-file") continue;
        auto text = ReadFile(args[i + 1]);
        // A marker instead of an empty text, so a file that could not be read fails the comparison
        // visibly.
        envFileText = text.ok() ? *text : "unreadable";
        struct stat st{};
        // The mask drops the file type bits and leaves the permissions, which a test compares with
        // 0600.
        if (::stat(args[i + 1].c_str(), &st) == 0) envFileMode = st.st_mode & 0777;
      }
      if (onCreate) onCreate();
    }
    for (const auto& f : failures) {
      // The length is checked first because this form of std::equal reads as many words from args
      // as the prefix has, and would run past the end of a shorter command.
      if (args.size() >= f.prefix.size() && std::equal(f.prefix.begin(), f.prefix.end(), args.begin())) {
        return f.result;
      }
    }
    return {};
  }
  CommandFunc run() {
    // The returned function holds a pointer to this engine, so the engine must outlive each use of
    // it.
    return [this](const Context& ctx, const std::vector<std::string>& args) { return answer(ctx, args); };
  }
  // Shortens the record to the order of steps. "network" keeps its second word, since "network
  // create" and "network rm" would otherwise look the same.
  std::vector<std::string> firstWords() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c[0] == "network" ? c[0] + " " + c[1] : c[0]);
    return out;
  }
};

// The choice depends on the capsule's first usable architecture entry, and a gated capsule gets a
// view of the embedded bytes.
TEST(SessionGateBinary, OnlyLinuxAmd64GetsTheEmbeddedProgram) {
  std::string_view program = embeddedSessionGateProgram();
  ASSERT_GT(program.size(), 1000000u);
  // The literal is split because a hex escape takes in all hex digits that follow: "\x7fELF" would
  // read the E as part of the number. Together the pieces are the four bytes that open an ELF
  // file.
  EXPECT_EQ(program.substr(0, 4), "\x7f" "ELF");
  struct platformCase {
    std::vector<std::string> architecture;
    bool gated;
  };
  // The second case has a blank entry and then "LINUX/AMD64 ": blanks are skipped, and case and
  // outer spaces are ignored. In the last case "linux/arm64" comes first, so the amd64 entry after
  // it does not earn a gate.
  const platformCase cases[] = {
      {{"linux/amd64"}, true},
      {{" ", "LINUX/AMD64 "}, true},
      {{}, true},  // the default run platform
      {{"linux/arm64"}, false},
      {{"linux/arm64", "linux/amd64"}, false},  // only the first entry counts
  };
  for (const auto& c : cases) {
    catalog::Capsule capsule = gatedCapsule();
    capsule.Architecture = c.architecture;
    auto got = sessionGateBinary(capsule);
    EXPECT_EQ(got.has_value(), c.gated) << ::testing::PrintToString(c.architecture);
    if (got) {
      // Compares addresses, not contents: the result must point at the embedded program itself and
      // not at a copy.
      EXPECT_EQ(got->data(), program.data());
    }
  }
}

// Pins the full command lines of a start with relays and a turn plan. The order is network,
// create, start, because the create names the network and the start names the container.
TEST(StartSessionGate, RunsTheCommandsInOrderAndKeepsSecretsOffTheCommandLine) {
  ownTmp tmp;
  fakeEngine engine;
  auto gate = startSessionGate(Background(), engine.run(), "tavrel-office-1", std::stoi(gatePort()),
                               gatedCapsule(), "PROGRAM",
                               {"tavrel.session=tavrel-office-1", "tavrel.capsule=office"},
                               {"--pids-limit=0"}, relayPlan(), turnPlan());
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  EXPECT_EQ(gate->container, "tavrel-office-1-gate");
  EXPECT_EQ(gate->network, "tavrel-office-1-gate");
  ASSERT_EQ(engine.commands.size(), 3u);
  // Asking again with the same bytes gives the path the start mounted, as the file's name follows
  // from its contents.
  auto programFile = sessionGateProgramFile("PROGRAM");
  ASSERT_TRUE(programFile.ok()) << programFile.error().message();
  EXPECT_THAT(engine.commands[0],
              ElementsAre("network", "create", "--disable-dns", "--label", "tavrel.role=gate", "--label",
                          "tavrel.session=tavrel-office-1", "--label", "tavrel.capsule=office",
                          "tavrel-office-1-gate"));
  const auto& create = engine.commands[1];
  // The env file's path is not known beforehand, so it is taken from the recorded command and put
  // back into the expected list below.
  auto envFile = std::find(create.begin(), create.end(), "--env-file");
  ASSERT_NE(envFile, create.end());
  std::string envPath = *(envFile + 1);
  // The order of the words carries meaning: everything before the image is for the engine,
  // everything after it goes to the gate program. The upstream is a loopback address because the
  // app joins the gate's own network. The turn port is published under the same number on both
  // sides, while the session's port leads to 29185.
  EXPECT_THAT(create, ElementsAreArray(std::vector<std::string>{
                          "create", "--name", "tavrel-office-1-gate", "--network", "tavrel-office-1-gate",
                          "--platform", "linux/amd64", "--http-proxy=false", "-p", "127.0.0.1:" + gatePort() + ":29185",
                          "-v", *programFile + ":/tavrel-session-gate:ro", "--stop-timeout", "0",
                          "--entrypoint", "/tavrel-session-gate", "--label", "tavrel.role=gate", "--label",
                          "tavrel.session=tavrel-office-1", "--label", "tavrel.capsule=office",
                          "--pids-limit=0", "--env-file", envPath, "-p",
                          "127.0.0.1:" + std::to_string(turnPort()) + ":" + std::to_string(turnPort()),
                          "registry.example/office:1@sha256:abc", "-listen", ":29185", "-upstream",
                          "http://127.0.0.1:8080", "-relay", "upload=127.0.0.1:29186", "-relay",
                          "model=127.0.0.1:29187", "-turn-listen", ":" + std::to_string(turnPort())}));
  // Looks at each argument of all three commands, so a secret would be caught in the network or
  // start step too, and also as part of a longer argument.
  for (const auto& command : engine.commands) {
    for (const auto& arg : command) {
      EXPECT_THAT(arg, ::testing::Not(HasSubstr(relayPlan().token)));
      EXPECT_THAT(arg, ::testing::Not(HasSubstr(turnPlan().credentials.Password)));
    }
  }
  // One variable per line, each ended by a newline: the relay token first, then the turn's user
  // name and password.
  EXPECT_EQ(engine.envFileText,
            "TAVREL_SESSION_GATE_RELAY_TOKEN=" + relayPlan().token +
                "\nTAVREL_SESSION_GATE_TURN_USERNAME=" + turnPlan().credentials.Username +
                "\nTAVREL_SESSION_GATE_TURN_PASSWORD=" + turnPlan().credentials.Password + "\n");
  // Readable and writable by the owner alone for the short time the file exists, as it holds the
  // token and the password.
  EXPECT_EQ(engine.envFileMode, 0600u);
  // Both the file and the folder around it must be gone by the time the start returns. The text
  // compared above was saved by the fake engine while the create ran.
  EXPECT_FALSE(PathExists(envPath)) << "the env file outlived the create";
  EXPECT_FALSE(PathExists(DirName(envPath)));
  EXPECT_THAT(engine.commands[2], ElementsAre("start", "tavrel-office-1-gate"));
}

// A port another process holds by the gate's turn fails the start before
// the engine is asked anything, so the launch can take another.
TEST(StartSessionGate, APortTakenMeanwhileFailsBeforeAnythingIsCreated) {
  ownTmp tmp;
  // Port 0 lets the system choose. The listener stays open to the end of the test, which is what
  // keeps the port taken.
  auto held = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  const int port = (*held)->Port();
  // A free port for the second case, where the session's port is fine and the turn plan carries
  // the held one. The name hides the turnPort() function inside this test.
  auto turnPort = sessionPorts().reserve();
  ASSERT_TRUE(turnPort.ok());
  sessionTURN turn;
  turn.port = port;
  // Two ways to meet the same held port: as the session's port without a turn plan, then as the
  // turn's port beside a free session port. Both must give the same message and the same typed
  // error.
  for (auto [sessionPort, turnAt] : {std::pair{port, std::optional<sessionTURN>()},
                                     std::pair{*turnPort, std::optional<sessionTURN>(turn)}}) {
    fakeEngine engine;
    auto gate = startSessionGate(Background(), engine.run(), "s", sessionPort, gatedCapsule(),
                                 "P", {}, {}, std::nullopt, turnAt);
    ASSERT_FALSE(gate.ok());
    EXPECT_EQ(gate.error().message(), "the session's port " + std::to_string(port) + " is taken");
    // The typed error carries the number itself, so a caller can tell a taken port from other
    // failures without reading the message.
    const sessionPortTaken* taken = gate.error().As<sessionPortTaken>();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->port, port);
    EXPECT_THAT(engine.commands, IsEmpty());
  }
}

// Leaves out all optional parts. With an empty digest the image is named without "@", with no
// extra labels the role label stands alone, and the "--env-file", "-relay" and "-turn-listen"
// words are absent.
TEST(StartSessionGate, WithoutRelaysOrTurnNamesNoEnvFile) {
  ownTmp tmp;
  fakeEngine engine;
  catalog::Capsule capsule = gatedCapsule();
  capsule.Digest = "";
  auto gate = startSessionGate(Background(), engine.run(), "s", std::stoi(gatePort()), capsule, "P", {},
                               {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  auto programFile = sessionGateProgramFile("P");
  ASSERT_TRUE(programFile.ok()) << programFile.error().message();
  EXPECT_THAT(engine.commands[1],
              ElementsAre("create", "--name", "s-gate", "--network", "s-gate", "--platform", "linux/amd64",
                          "--http-proxy=false", "-p", "127.0.0.1:" + gatePort() + ":29185", "-v",
                          *programFile + ":/tavrel-session-gate:ro", "--stop-timeout", "0", "--entrypoint",
                          "/tavrel-session-gate", "--label", "tavrel.role=gate", "registry.example/office:1",
                          "-listen", ":29185", "-upstream", "http://127.0.0.1:8080"));
}

// A failing step ends the start, and what was made before it is taken down again. A failed
// "network create" has nothing to remove, while a failed "create" or "start" is followed by "rm"
// and then "network rm".
TEST(StartSessionGate, FailuresAfterTheNetworkRemoveTheGate) {
  ownTmp tmp;
  struct failCase {
    std::vector<std::string> failing;
    std::string wantError;
    std::vector<std::string> wantCommands;
  };
  const std::vector<std::string> cleanup = {"rm", "network rm"};
  const failCase cases[] = {
      {{"network", "create"}, "create the session's network: boom\nbang", {"network create"}},
      {{"create"}, "create the session's gate: boom\nbang", {"network create", "create", "rm", "network rm"}},
      {{"start"}, "start the session's gate: boom\nbang", {"network create", "create", "start", "rm", "network rm"}},
  };
  for (const auto& c : cases) {
    fakeEngine engine;
    // The result's fields are standard output, standard error and exit code. The error joins both
    // texts, so "boom" and "bang" come out as "boom\nbang". Since prefixes match from the first
    // word, {"create"} leaves "network create" alone.
    engine.failures = {{c.failing, {"boom", "bang", 125}},
                       // removal failures give way to the step's error
                       {{"rm"}, {"", "rm exploded", 1}}};
    // Each case has its own context, so a cancellation in one does not leak into the next.
    auto [ctx, cancel] = WithCancel(Background());
    // The launch is cancelled midway; the removal must still run.
    engine.onCreate = cancel;
    auto gate = startSessionGate(ctx, engine.run(), "s", std::stoi(gatePort()), gatedCapsule(), "P", {},
                                 {}, relayPlan(), std::nullopt);
    ASSERT_FALSE(gate.ok());
    EXPECT_EQ(gate.error().message(), c.wantError);
    EXPECT_THAT(engine.firstWords(), ElementsAreArray(c.wantCommands));
    // The recorded flags are per command: a removal step counts whether "rm" is its first word or
    // follows "network". The create itself was seen with a live context, as the cancel came during
    // it.
    for (size_t i = 0; i < engine.commands.size(); ++i) {
      if (engine.commands[i][0] == "rm" || engine.commands[i][1] == "rm") {
        EXPECT_FALSE(engine.cancelled[i]) << "removal ran with the cancelled context";
      }
    }
  }
}

// Removal is judged by the engine's words as well as its exit code. A nonzero exit that says the
// container or network does not exist is a success, in either output stream; another message is an
// error.
TEST(SessionGateRemove, GoneCountsAsRemovedAndBothStepsAlwaysRun) {
  struct removeCase {
    CommandResult rm, networkRm;
    std::string wantError;  // empty: success
  };
  // In the last case both steps fail and both messages are kept, joined by a newline, with the
  // gate's first.
  const removeCase cases[] = {
      {{}, {}, ""},
      {{"", "Error: no such container s-gate", 1}, {"", "Error: network not found", 125}, ""},
      {{"", "Error: No container with name or ID \"s-gate\" found", 125},
       {"unable to find network with name or ID s-gate", "", 125}, ""},
      {{"", "permission denied", 125}, {}, "remove the session's gate: permission denied"},
      {{}, {"", "network is in use", 2}, "remove the session's network: network is in use"},
      {{"", "denied", 1}, {"", "busy", 1},
       "remove the session's gate: denied\nremove the session's network: busy"},
  };
  for (const auto& c : cases) {
    fakeEngine engine;
    engine.failures = {{{"rm"}, c.rm}, {{"network", "rm"}, c.networkRm}};
    // The container goes before its network. The second command is expected even where the first
    // one failed, so a stuck container does not stop the attempt on the network.
    Status s = sessionGate{"s-gate", "s-gate"}.remove(Background(), engine.run());
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.wantError);
    ASSERT_EQ(engine.commands.size(), 2u);
    EXPECT_THAT(engine.commands[0], ElementsAre("rm", "-f", "s-gate"));
    EXPECT_THAT(engine.commands[1], ElementsAre("network", "rm", "-f", "s-gate"));
  }
}

// The program is written once into a private folder of the user's, and
// written again whenever its file may no longer hold it.
TEST(SessionGateProgramFile, WritesTheProgramOnceAndChecksItAtEveryUse) {
  testing::TempDir tmp;
  testing::ScopedEnv env("XDG_RUNTIME_DIR", tmp.path());
  // A pattern covering all byte values, as 7 is odd and the product wraps at 256: index 37 gives
  // 259, stored as 3. The first byte is zero, so a copy that treated the program as a C string
  // would come out empty.
  std::string program(70000, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7);
  auto file = sessionGateProgramFile(program);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(DirName(*file), tmp / "tavrel-session-gates");
  // Sixteen hex digits end the name. They differ between programs, which lets files of several
  // programs lie side by side in the folder.
  EXPECT_THAT(BaseName(*file), ::testing::MatchesRegex("tavrel-session-gate-[0-9a-f]{16}"));
  struct stat st {};
  ASSERT_EQ(::stat(DirName(*file).c_str(), &st), 0);
  // The wider mask also takes in the set-id and sticky bits, so the folder's mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  // The file can be read and run by others, but the 0700 folder around it keeps other users of the
  // computer from reaching it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(*file).value(), program);
  // The file is there already on these calls, and the path must stay the same.
  EXPECT_EQ(sessionGateProgramFile(program).value(), *file);
  EXPECT_EQ(sessionGateProgramFile(program).value(), *file);

  // Another program gets a file of its own.
  auto other = sessionGateProgramFile("other");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *file);

  // Rewritten in place with bytes of the same size, and right after a
  // check: the next gate does not mount what was written.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(sessionGateProgramFile(program).value(), *file);
    std::string planted(program.size(), 'X');
    // Opened without O_TRUNC, and the planted text is as long as the program. Size, name and mode
    // stay as they were, and a comparison of the size alone would miss the change.
    UniqueFd fd(::open(file->c_str(), O_WRONLY));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), planted));
    fd.reset();
    EXPECT_EQ(sessionGateProgramFile(program).value(), *file) << round;
    EXPECT_EQ(ReadFile(*file).value(), program) << round;
  }

  // A file cut short (or removed) is written again.
  ASSERT_TRUE(WriteFileAtomic(*file, "cut", 0755).ok());
  EXPECT_EQ(sessionGateProgramFile(program).value(), *file);
  EXPECT_EQ(ReadFile(*file).value(), program);
  ASSERT_EQ(::unlink(file->c_str()), 0);
  EXPECT_EQ(sessionGateProgramFile(program).value(), *file);
  EXPECT_EQ(ReadFile(*file).value(), program);

  // A folder of that name that others may enter is refused.
  testing::TempDir open;
  // Shadows the earlier setting until the test ends; the inner one is restored first.
  testing::ScopedEnv openEnv("XDG_RUNTIME_DIR", open.path());
  const std::string dir = open / "tavrel-session-gates";
  ASSERT_TRUE(MakeDirs(dir, 0700).ok());
  // Sets the mode outright, because chmod is not subject to the umask. The exact value shows up in
  // the expected message as "mode 0777".
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto refused = sessionGateProgramFile(program);
  // A wide-open folder of the user's own is an error and is not quietly replaced by another place
  // or repaired.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "stage the session gate: " + dir + " is not a private folder of this user's (others may write to it (mode 0777))");
}

// Names another user made first in the shared temporary folder (the ones
// older releases used, and this one's own) never block a launch: the turn
// and the program go to a folder no one else controls.
TEST(StartSessionGate, NamesAnotherUserTookInTheTemporaryFolderBlockNothing) {
  // Clearing HOME and the two runtime variables leaves the shared temporary folder as the place
  // named by the environment, so the taken names are really in the way.
  testing::SharedTempDir shared;
  testing::ScopedEnv tmp("TMPDIR", shared.path());
  testing::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv root("TAVREL_MANAGED_RUNTIME_ROOT", std::nullopt);
  const std::string uid = std::to_string(::geteuid());
  const std::vector<std::string> taken = {shared / ("tavrel-session-gates-" + uid),
                                          shared / ("tavrel-session-networks-" + uid + ".lock"),
                                          shared / ("tavrel-" + uid), shared / "brannoc-tavrel-runtime"};
  // The shell line runs as the other user. "mkdir -m" sets the folder modes regardless of the
  // umask, but a file made by redirection is subject to it, hence the chmod to 0666.
  auto other = testing::PrepareAsAnotherUser("mkdir -m 0777 '" + taken[0] + "' '" + taken[2] + "' '" + taken[3] +
                                                 "' && : > '" + taken[1] + "' && chmod 0666 '" + taken[1] + "'",
                                             taken);
  if (!other) GTEST_SKIP() << "preparing names as another user needs root";
  // Even a runtime folder of theirs given as this user's runtime folder.
  testing::ScopedEnv theirs("XDG_RUNTIME_DIR", taken[2]);

  const std::string turnPath = sessionNetworkTurnPath();
  // Compared without a trailing slash, so this covers the taken lock file itself as well as paths
  // inside the taken folders.
  for (const std::string& t : taken) EXPECT_FALSE(turnPath.starts_with(t)) << turnPath;
  auto turn = takeSessionNetworkTurn(Background());
  ASSERT_TRUE(turn.ok()) << turn.error().message();
  // Gives the turn back before the gate starts, since creating the gate's network takes a turn as
  // well and would have to wait for this one.
  turn->reset();

  fakeEngine engine;
  auto gate = startSessionGate(Background(), engine.run(), "s", std::stoi(gatePort()), gatedCapsule(), "P", {}, {},
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(gate.ok()) << other->how << ": " << gate.error().message();
  auto programFile = sessionGateProgramFile("P");
  ASSERT_TRUE(programFile.ok()) << programFile.error().message();
  // The added slash limits the check to paths inside a taken name; a neighbour whose name merely
  // begins the same way is allowed.
  for (const std::string& t : taken) EXPECT_FALSE(programFile->starts_with(t + "/")) << *programFile;
  EXPECT_TRUE(CheckPrivateDir(DirName(*programFile)).ok());
  // Nothing may have been written into the other user's folders, even in passing. The lock file is
  // left out because it is no folder.
  EXPECT_TRUE(ReadDirNames(taken[0]).value().empty());
  EXPECT_TRUE(ReadDirNames(taken[2]).value().empty());
  EXPECT_TRUE(ReadDirNames(taken[3]).value().empty());
}

// The same as an ordinary user, whose network turn is a file of its own
// too: root, another user to it, takes every name first. Run as root, the
// test runs its inner half as the machine's first ordinary user.
TEST(StartSessionGate, NamesRootTookBlockNothingForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to take the names before an ordinary user";
  if (::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "runuser is not installed";
  const auto user = testing::FirstOrdinaryUser();
  if (!user) GTEST_SKIP() << "this machine has no ordinary user (uid 1000 and up)";
  const std::string name = user->first;
  const std::string uid = std::to_string(user->second);
  std::error_code ec;
  // The path of the running test program, which is started a second time below as the ordinary
  // user.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  testing::SharedTempDir shared;
  for (const std::string& dir : {"tavrel-session-gates-" + uid, "tavrel-" + uid, std::string("brannoc-tavrel-runtime")}) {
    ASSERT_TRUE(MakeDirs(shared / dir, 0777).ok());
    // The mode given when a folder is made can be narrowed by the umask, so it is set again to let
    // the ordinary user really enter and write.
    ASSERT_EQ(::chmod((shared / dir).c_str(), 0777), 0);
  }
  ASSERT_TRUE(WriteFileAtomic(shared / ("tavrel-session-networks-" + uid + ".lock"), "", 0666).ok());
  // "env -i" starts from an empty environment, so HOME and XDG_RUNTIME_DIR of the root session do
  // not reach the inner run. The filter names exactly one test, and TAVREL_TEST_NAMES_TAKEN tells
  // that test it is being run from here.
  RunOutput out = RunCommand(
      Background(), {.program = "/usr/sbin/runuser",
                     .args = {"-u", name, "--", "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "TMPDIR=" + shared.path(),
                              "TAVREL_TEST_NAMES_TAKEN=1", self,
                              "--gtest_filter=StartSessionGate.AsAnOrdinaryUserNamesTakenBlockNothing"}});
  EXPECT_TRUE(out.error.ok()) << out.stdOut << out.stdErr;
  // The exit code alone proves little: googletest also ends with 0 when a filter matches no test
  // or the test skips itself. The output must therefore show one passed test and no skipped one.
  EXPECT_THAT(out.stdOut, HasSubstr("[  PASSED  ] 1 test.")) << out.stdOut << out.stdErr;
  EXPECT_THAT(out.stdOut, ::testing::Not(HasSubstr("SKIPPED"))) << out.stdOut;
}

TEST(StartSessionGate, AsAnOrdinaryUserNamesTakenBlockNothing) {
  // In an ordinary run of the whole suite the names have not been prepared, so the test steps
  // aside.
  if (std::getenv("TAVREL_TEST_NAMES_TAKEN") == nullptr) GTEST_SKIP() << "the inner half of the test above";
  const std::string turnPath = sessionNetworkTurnPath();
  ASSERT_FALSE(turnPath.empty());
  EXPECT_TRUE(CheckPrivateDir(DirName(turnPath)).ok()) << turnPath;
  fakeEngine engine;
  auto gate = startSessionGate(Background(), engine.run(), "s", std::stoi(gatePort()), gatedCapsule(), "P", {}, {},
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  auto programFile = sessionGateProgramFile("P");
  ASSERT_TRUE(programFile.ok()) << programFile.error().message();
  EXPECT_TRUE(CheckPrivateDir(DirName(*programFile)).ok()) << *programFile;
  // The lock file and the program's folder share one private parent. With a turn at D/x.lock the
  // program lies at D/tavrel-session-gates/file, so two steps up from the program is one step up
  // from the lock.
  EXPECT_EQ(DirName(DirName(*programFile)), DirName(turnPath));
}

// A temporary folder on a file system mounted noexec would keep the gate
// from running its program: the runtime's root takes the file then.
TEST(SessionGateProgramFile, ATemporaryFolderThatRunsNoProgramsGivesWayToTheRuntimeRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a noexec file system needs root";
  testing::TempDir tmp;
  const std::string noexec = tmp / "noexec";
  ASSERT_TRUE(MakeDirs(noexec, 0700).ok());
  // Being root is not enough everywhere: a container may still forbid mounting, which is a reason
  // to skip and not to fail.
  if (::mount("tavrel-test", noexec.c_str(), "tmpfs", MS_NOEXEC, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Takes the mount away on each way out, including a failed ASSERT. It is declared after tmp and
  // so runs before tmp deletes its folder. MNT_DETACH lets the unmount go through even if
  // something still uses the file system.
  struct unmount {
    std::string at;
    ~unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } unmountLater{noexec};
  // Both usual places point at the noexec mount, and the managed root lies outside it. The root
  // folder does not exist yet, so the call has to make it as well.
  testing::ScopedEnv env("TMPDIR", noexec);
  testing::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", noexec);
  testing::ScopedEnv root("TAVREL_MANAGED_RUNTIME_ROOT", tmp / "root");
  auto file = sessionGateProgramFile("a program");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(DirName(*file), tmp / "root/tavrel-session-gates");
  EXPECT_EQ(ReadFile(*file).value(), "a program");
}

// With a gate the app shares the gate's network and publishes nothing, as the gate already holds
// the session's port. Without one, port 40100 of the loopback address leads straight to the
// contract's port 8080.
TEST(AppNetworkArgs, JoinsTheGateOrPublishesTheContractPort) {
  EXPECT_THAT(appNetworkArgs(40100, sessionGate{"s-gate", "s-gate"}, gatedCapsule()),
              ElementsAre("--network", "container:s-gate"));
  EXPECT_THAT(appNetworkArgs(40100, std::nullopt, gatedCapsule()), ElementsAre("-p", "127.0.0.1:40100:8080"));
}

// An agent-health route answering a fixed body, counting its requests.
class healthServer {
 public:
  // The handler keeps its own copy of the body but counts through this, so it depends on the
  // object staying where it is while the server runs.
  explicit healthServer(std::string body, int status = 200) {
    auto s = HttpServer::Start([this, body, status](HttpServerRequest&, HttpResponseWriter& w) {
      ++hits;
      HttpReply(w, status, body, "application/json");
    });
    if (s.ok()) server_ = std::move(*s);
  }
  // Empty when the server failed to start, which then shows up as a failed health read in the
  // test.
  std::string url() const { return server_ ? server_->URL() + "/agent-health" : ""; }
  // Atomic because the server's handler adds to it while the test may read it. It is declared
  // before server_, so the server is destroyed first and no late request touches a dead counter.
  std::atomic<int> hits{0};

 private:
  std::unique_ptr<HttpServer> server_;
};

// Platform routes are gated when there is a gate and the image reports version 1 or higher. The
// title and the files each depend on a flag of their own and are dropped when it is absent.
TEST(AttachHealthInputs, TheImageDecidesGatingAndHostInputs) {
  struct attachCase {
    const char* what;
    bool gated;
    std::string body;
    bool wantGated;
    bool keepsTitle, keepsFiles;
  };
  // The case without a gate keeps both host inputs but loses gating. It also spells its first key
  // with a capital A and adds an unknown key, neither of which may spoil the reading. An answer
  // that cannot be read drops everything, even where a gate exists.
  const attachCase cases[] = {
      {"version 0 with a gate", true, R"({"attachContractVersion":0,"takesTopRow":true})", false, true, false},
      {"version 2 with a gate", true, R"({"attachContractVersion":2,"takesStartingFiles":true})", true, false,
       true},
      {"version 2 without a gate", false, R"({"AttachContractVersion":2,"takesTopRow":true,
        "takesStartingFiles":true,"other":[1]})", false, true, true},
      {"an image that omits takesTopRow", true, R"({"attachContractVersion":1})", true, false, false},
      {"an answer that is no JSON", true, "<html>", false, false, false},
      {"a field of the wrong type", true, R"({"takesTopRow":"yes"})", false, false, false},
  };
  for (const auto& c : cases) {
    healthServer server(c.body);
    session::Request req;
    // Starts out true, so a false in the result shows that attachHealthInputs set it and did not
    // just pass it through.
    req.PlatformRoutesGated = true;
    req.HostTitle = "Report.docx";
    req.StartingFiles = "[\"a.txt\"]";
    std::optional<sessionGate> gate;
    if (c.gated) gate = sessionGate{"s-gate", "s-gate"};
    LogCapture log;
    session::Request got = attachHealthInputs(Background(), gate, server.url(), req);
    EXPECT_EQ(got.PlatformRoutesGated, c.wantGated) << c.what;
    EXPECT_EQ(got.HostTitle, c.keepsTitle ? "Report.docx" : "") << c.what;
    EXPECT_EQ(got.StartingFiles, c.keepsFiles ? "[\"a.txt\"]" : "") << c.what;
    // Works out from the body whether reading must fail: "<html>" does not start with a brace, and
    // the wrongly typed case is the one containing "yes".
    bool failed = c.body.front() != '{' || c.body.find("yes") != std::string::npos;
    // Position 0 means the log begins with this message. Comparing with failed also demands that
    // the message is not at the start when the health was read properly.
    EXPECT_EQ(log.Text().find("attach: read the app's health before the attach: ") == 0, failed)
        << c.what << ": " << log.Text();
  }
}

// With no gate, no title and no files the answer could change nothing, so the request is saved.
// Gating is still switched off.
TEST(AttachHealthInputs, AsksNothingWithoutGateOrHostInputs) {
  healthServer server(R"({"attachContractVersion":2})");
  session::Request req;
  req.PlatformRoutesGated = true;
  session::Request got = attachHealthInputs(Background(), std::nullopt, server.url(), req);
  EXPECT_FALSE(got.PlatformRoutesGated);
  EXPECT_EQ(server.hits.load(), 0);
}

// Nothing is expected to listen on loopback port 1, so the connection is refused. The attach goes
// on with the host inputs removed and the routes closed, and the log tells what that means for the
// session.
TEST(AttachHealthInputs, AnUnreachableRouteDropsTheHostInputs) {
  session::Request req;
  req.HostTitle = "t";
  req.StartingFiles = "f";
  LogCapture log;
  session::Request got =
      attachHealthInputs(Background(), sessionGate{"g", "g"}, "http://127.0.0.1:1/agent-health", req);
  EXPECT_FALSE(got.PlatformRoutesGated);
  EXPECT_EQ(got.HostTitle, "");
  EXPECT_EQ(got.StartingFiles, "");
  EXPECT_THAT(log.Text(), HasSubstr("; the session's platform routes stay closed, its top row keeps its "
                                    "default and it places no starting files"));
  // The address lacks its closing bracket and cannot be parsed. The error must not contain the
  // phrase that attachHealthInputs puts in front when logging, or the log would say it twice.
  auto malformed = readImageHealth(Background(), "http://[::1");
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(malformed.error().message(), ::testing::Not(HasSubstr("before the attach")));
}

// ---- Against the real engine ----

CommandResult podman(const std::vector<std::string>& args,
                     const std::optional<std::string>& input = std::nullopt) {
  // Starts the real engine with a background context, so no deadline comes from here. A failure is
  // returned in the result, and callers decide whether it matters.
  return ExecCommandExecutor().RunInput(Background(), input, "podman", args);
}

// A test image imported from a root file system holding only the static
// test app; removed after the suite.
class GateContainerPodman : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves image_ empty; SetUp then skips each test for the same reason.
    if (::access("/usr/bin/podman", X_OK) != 0) return;
    testing::TempDir root;
    ASSERT_TRUE(MakeDirs(root / "rootfs/tmp", 0755).ok());
    auto app = ReadFile(TAVREL_GATE_TEST_APP);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WriteFileAtomic(root / "rootfs/app", *app, 0755).ok());
    // "-C" makes the archive's paths relative to the rootfs folder, so the program ends up as /app
    // in the image.
    Command tarCommand{"tar", {"-C", root / "rootfs", "-cf", root / "rootfs.tar", "."}, {}, {}};
    auto tar = RunCommand(Background(), tarCommand);
    ASSERT_TRUE(tar.error.ok()) << tar.stdErr;
    // Set before the import, so the teardown tries to remove the image even if the import fails.
    // The random tag keeps runs on the same computer apart.
    image_ = "localhost/tavrel-gate-test:" + RandomHex(6);
    CommandResult imported = podman({"import", root / "rootfs.tar", image_});
    ASSERT_EQ(imported.ExitCode, 0) << combinedOutput(imported);
  }
  static void TearDownTestSuite() {
    if (!image_.empty()) (void)podman({"image", "rm", "-f", image_});
  }
  void SetUp() override {
    if (::access("/usr/bin/podman", X_OK) != 0) GTEST_SKIP() << "podman is not installed";
    // With podman present, an empty name means the suite's setup stopped before it could name an
    // image, so the test fails here with a plain cause.
    ASSERT_FALSE(image_.empty());
    sessionID_ = "tavrel-gatetest-" + RandomHex(6);
  }
  // The app goes first because it uses the gate's network, and the engine will not remove a
  // container another one depends on. The network comes last. Results are ignored, as a passing
  // test has removed most of this already.
  void TearDown() override {
    (void)podman({"rm", "-f", sessionID_});
    (void)podman({"rm", "-f", sessionID_ + "-gate"});
    (void)podman({"network", "rm", "-f", sessionID_ + "-gate"});
  }

  // Sets no digest, so the image is named by its local tag alone.
  catalog::Capsule capsule() const {
    catalog::Capsule c;
    c.ID = "gatetest";
    c.Image = image_;
    c.Architecture = {"linux/amd64"};
    c.Contract.ContainerPort = 8080;
    return c;
  }
  static CommandFunc run() {
    return [](const Context& ctx, const std::vector<std::string>& args) {
      return ExecCommandExecutor().Run(ctx, "podman", args);
    };
  }

  // Shared by all tests of the suite, while sessionID_ is new for each test and keeps their
  // containers and networks apart.
  static inline std::string image_;
  std::string sessionID_;
};

// Polls until the address answers 200 (the gate and app take a moment).
Result<HttpResponse> getWhenUp(const std::string& url) {
  // Returns the first 200, or else whatever the last try gave. That can be an answer with another
  // status, so a caller needs to check the body as well as ok(). The pauses add up to 100 times
  // 200 ms, or 20 seconds, plus up to 5 seconds for each request that hangs.
  Result<HttpResponse> last = Errorf("not tried");
  for (int i = 0; i < 100; ++i) {
    last = HttpGet(Background(), url, std::chrono::seconds(5));
    if (last.ok() && last->status == 200) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// Follows one session from creation to removal: gate created, app run in its network, gate start
// confirmed, relay opened, then health, relay and attach tried through the single session port.
TEST_F(GateContainerPodman, TheAppRunsBehindTheGateWithItsRelaysAndIsRemovedWhole) {
  auto hostService = HttpServer::Start(
      [](HttpServerRequest&, HttpResponseWriter& w) { HttpReply(w, 200, "relayed-through-gate"); });
  ASSERT_TRUE(hostService.ok());
  // Ties the relay address inside the gate to the small server above, which listens on the host.
  sessionRelayPlan relays{RandomHex(32), {{"upload", std::string(kUploadRelayAddress),
                                           (*hostService)->Address()}}};
  auto turn = planSessionTURN();
  ASSERT_TRUE(turn.ok() && turn->has_value());
  auto port = sessionPorts().reserve();
  ASSERT_TRUE(port.ok());

  auto program = sessionGateBinary(capsule());
  ASSERT_TRUE(program.has_value());
  // Created, then started beside the app: the app's run starts it, and
  // its own start finds it running.
  auto made = createSessionGate(Background(), run(), sessionID_, *port, capsule(), *program,
                                   {"tavrel.session=" + sessionID_, "tavrel.capsule=gatetest"}, {"--pull=never"},
                                   relays, *turn);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::optional<sessionGate> gate = made->gate;

  // The secrets reached the gate's environment, not the command line the
  // engine keeps.
  CommandResult created = podman({"container", "inspect", "--format",
                                  "{{json .Config.CreateCommand}} {{index .Config.Labels \"tavrel.role\"}}",
                                  gate->container});
  ASSERT_EQ(created.ExitCode, 0) << combinedOutput(created);
  EXPECT_THAT(created.Stdout, ::testing::Not(HasSubstr(relays.token)));
  EXPECT_THAT(created.Stdout, ::testing::Not(HasSubstr((*turn)->credentials.Password)));
  EXPECT_THAT(created.Stdout, HasSubstr(" gate"));
  CommandResult env = podman({"container", "inspect", "--format", "{{json .Config.Env}}", gate->container});
  EXPECT_THAT(env.Stdout, HasSubstr("TAVREL_SESSION_GATE_TURN_PASSWORD=" + (*turn)->credentials.Password));

  // Two words, "--network" and "container:" with the gate's name, which is why the app can only be
  // run once the gate has been created.
  auto networkArgs = appNetworkArgs(*port, *gate, capsule());
  // The last argument is the health answer the test app gives. It claims version 2 and the top row
  // but does not mention starting files, which decides the attach checks further down.
  CommandResult app = podman({"run", "-d", "--rm", "--name", sessionID_, networkArgs[0], networkArgs[1],
                              "--pull=never", image_, "/app", "8080",
                              R"({"attachContractVersion":2,"takesTopRow":true})"});
  ASSERT_EQ(app.ExitCode, 0) << combinedOutput(app);
  Status started = startCreatedSessionGate(Background(), run(), *made);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Creating the gate hands back the turn still held; a successful start lets it go, so that other
  // launches can make their networks.
  EXPECT_FALSE(made->turn.valid()) << "the start kept the computer's turn";
  auto relay = startSessionRelay(sessionID_, "127.0.0.1:" + std::to_string(*port), relays);

  std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto health = getWhenUp(base + "/health");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->body, "{\"ok\":true}");
  // The app reaches the host's loopback service only through its relay.
  auto relayed = getWhenUp(base + "/relay/29186");
  ASSERT_TRUE(relayed.ok()) << relayed.error().message();
  EXPECT_EQ(relayed->body, "relayed-through-gate");

  session::Request req;
  req.HostTitle = "Report.docx";
  req.StartingFiles = "[\"a.txt\"]";
  session::Request attached = attachHealthInputs(Background(), *gate, base + "/agent-health", req);
  EXPECT_TRUE(attached.PlatformRoutesGated);
  EXPECT_EQ(attached.HostTitle, "Report.docx");
  // The health answer has no takesStartingFiles, so the files are dropped although the title
  // stays.
  EXPECT_EQ(attached.StartingFiles, "");

  // Takes things down from the outside in: the relay, then the app, then the gate with its
  // network, which the app was using.
  closeSessionRelay(relay);
  (void)podman({"rm", "-f", sessionID_});
  ASSERT_TRUE(gate->remove(Background(), run()).ok());
  // "exists" answers through its exit code: 0 when the thing is there, nonzero when it is not.
  EXPECT_NE(podman({"container", "exists", gate->container}).ExitCode, 0);
  EXPECT_NE(podman({"network", "exists", gate->network}).ExitCode, 0);
  // Removing what is gone already is harmless.
  Status again = gate->remove(Background(), run());
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// The engine of another store (another Tavrel, or the managed runtime
// beside the computer's own podman) on the same computer: a private
// network config folder.
CommandFunc runIn(const std::string& networkDir) {
  // The option belongs to podman itself and so stands before the subcommand. The folder's name is
  // copied into the function, which can outlive the caller's string.
  return [networkDir](const Context& ctx, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--network-config-dir", networkDir};
    all.insert(all.end(), args.begin(), args.end());
    return ExecCommandExecutor().Run(ctx, "podman", all);
  };
}

// Two stores create their session networks at the same moment: a network
// whose bridge is not up yet is invisible to the other store, so without
// turns both would take the same subnet and bridge, and one session's port
// would lead to the other's gate.
TEST_F(GateContainerPodman, TwoStoresStartingGatesAtOnceGetNetworksOfTheirOwn) {
  testing::TempDir dirs;
  const std::string netA = dirs / "a", netB = dirs / "b";
  ASSERT_TRUE(MakeDirs(netA, 0700).ok() && MakeDirs(netB, 0700).ok());
  const std::string idB = sessionID_ + "-b";
  auto program = sessionGateBinary(capsule());
  ASSERT_TRUE(program.has_value());
  sessionRelayPlan relaysA{RandomHex(32), {{"upload", std::string(kUploadRelayAddress), "127.0.0.1:9"}}};
  sessionRelayPlan relaysB{RandomHex(32), {{"upload", std::string(kUploadRelayAddress), "127.0.0.1:9"}}};
  auto portA = sessionPorts().reserve();
  auto portB = sessionPorts().reserve();
  ASSERT_TRUE(portA.ok() && portB.ok());

  // B starts its gate right after A's network exists, and A goes on once
  // B's network exists too (or after a while, when B has to wait its turn).
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as B's thread sets it while A's thread waits for it.
  bool bCreated = false;
  std::thread b;
  Result<sessionGate> gateB = Errorf("not started");
  // Runs the real command first and signals afterwards, so A goes on only when B's attempt to
  // create a network has finished.
  CommandFunc runB = [&, inner = runIn(netB)](const Context& ctx, const std::vector<std::string>& args) {
    CommandResult r = inner(ctx, args);
    if (args.size() > 1 && args[0] == "network" && args[1] == "create") {
      std::lock_guard lock(mu);
      bCreated = true;
      cv.notify_all();
    }
    return r;
  };
  CommandFunc runA = [&, inner = runIn(netA)](const Context& ctx, const std::vector<std::string>& args) {
    CommandResult r = inner(ctx, args);
    // The joinable check makes sure the thread is started once. It starts from inside A's own
    // launch, after A's network command has returned.
    if (args.size() > 1 && args[0] == "network" && args[1] == "create" && !b.joinable()) {
      b = std::thread([&] {
        gateB = startSessionGate(Background(), runB, idB, *portB, capsule(), *program, {},
                                 {"--pull=never"}, relaysB, std::nullopt);
      });
      // Waits at most two seconds. While A holds the turn B cannot create its network, so the wait
      // runs out and A continues; waiting without a limit would leave both stuck on each other.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(2), [&] { return bCreated; });
    }
    return r;
  };
  auto gateA = startSessionGate(Background(), runA, sessionID_, *portA, capsule(), *program, {},
                                {"--pull=never"}, relaysA, std::nullopt);
  // If A failed before its network command, no thread was started and there is nothing to join.
  // After the join gateB can be read without a lock.
  if (b.joinable()) b.join();
  // Cleans up on each way out, including a failed ASSERT. The fixture's teardown uses the default
  // network folder and does not know these networks. Being declared after dirs, this runs while
  // both config folders still exist.
  struct Remove {
    std::function<void()> fn;
    ~Remove() { fn(); }
  } remove{[&] {
    if (gateA.ok()) (void)gateA->remove(Background(), runIn(netA));
    if (gateB.ok()) (void)gateB->remove(Background(), runIn(netB));
  }};
  ASSERT_TRUE(gateA.ok()) << gateA.error().message();
  ASSERT_TRUE(gateB.ok()) << gateB.error().message();

  auto shape = [](const std::string& dir, const std::string& network) {
    return TrimSpace(runIn(dir)(Background(), {"network", "inspect", "--format",
                                               "{{range .Subnets}}{{.Subnet}}{{end}} {{.NetworkInterface}}",
                                               network})
                         .Stdout);
  };
  const std::string shapeA = shape(netA, gateA->network), shapeB = shape(netB, gateB->network);
  // An empty text means the inspect gave nothing, and comparing it would say nothing about the
  // networks.
  ASSERT_FALSE(shapeA.empty());
  ASSERT_FALSE(shapeB.empty());
  const auto subnet = [](const std::string& s) { return s.substr(0, s.find(' ')); };
  const auto bridge = [](const std::string& s) { return s.substr(s.find(' ') + 1); };
  EXPECT_NE(subnet(shapeA), subnet(shapeB));
  EXPECT_NE(bridge(shapeA), bridge(shapeB));
}

// The network is made before the image is looked at, so this create fails with a network already
// in place. The random tag names an image that does not exist, and "--pull=never" keeps the engine
// from searching a registry for it.
TEST_F(GateContainerPodman, AFailedCreateLeavesNoNetworkBehind) {
  catalog::Capsule missing = capsule();
  missing.Image = "localhost/tavrel-no-such-image:" + RandomHex(4);
  auto gate = startSessionGate(Background(), run(), sessionID_, 40999, missing, "P", {},
                               {"--pull=never"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(gate.ok());
  EXPECT_THAT(gate.error().message(), ::testing::StartsWith("create the session's gate: "));
  // A nonzero answer shows that the failed start removed the network by itself, before the
  // fixture's teardown runs.
  EXPECT_NE(podman({"network", "exists", sessionID_ + "-gate"}).ExitCode, 0);
}

}  // namespace
}  // namespace tavrel::runner
