#include "platform/signer_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/test_support.h"

namespace tavrel::platform {
namespace {

using tavrel::testing::TempDir;

RunOutput exited(int code, std::string out, std::string err) {
  RunOutput r;
  r.stdOut = std::move(out);
  r.stdErr = std::move(err);
  if (code != 0) r.error = Error::WithPayload(fmt::format("exit status {}", code), ExitStatus{code});
  return r;
}

TEST(SignerFromQuery, TellsUnsignedFromAFailedQuery) {
  struct Case {
    const char* name;
    RunOutput out;
    std::optional<std::string> subject;  // nullopt: an error
    std::string error;
  };
  RunOutput notStarted;
  notStarted.error = Error("exec: \"powershell.exe\": executable file not found in $PATH");
  std::vector<Case> cases = {
      {"valid", exited(0, "  CN=Brannoc Ltd, O=Brannoc Ltd\r\n", ""), "CN=Brannoc Ltd, O=Brannoc Ltd", ""},
      {"not validly signed", exited(3, "", "ignored"), "", ""},
      {"query failed", exited(1, "", "  Cannot find path 'C:\\x.exe'\r\n"), std::nullopt,
       "read the signature of C:\\x.exe: exit status 1: Cannot find path 'C:\\x.exe'"},
      {"no PowerShell", notStarted, std::nullopt,
       "read the signature of C:\\x.exe: exec: \"powershell.exe\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = SignerFromQuery("C:\\x.exe", c.out);
    if (c.subject) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.subject);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A stand-in for PowerShell: checks its arguments, then answers for the
// file named by TAVREL_SIGNED_FILE from the file's first line.
constexpr const char* kStandIn = R"(#!/bin/sh
[ "$1" = -NoProfile ] && [ "$2" = -NonInteractive ] && [ "$3" = -Command ] || { echo "bad arguments" >&2; exit 9; }
case "$4" in *Get-AuthenticodeSignature*) ;; *) echo "no query" >&2; exit 9 ;; esac
[ -f "$TAVREL_SIGNED_FILE" ] || { echo "Cannot find path '$TAVREL_SIGNED_FILE'" >&2; exit 1; }
read -r line < "$TAVREL_SIGNED_FILE"
case "$line" in
  signed:*) printf '%s\r\n' "${line#signed:}" ;;
  *) exit 3 ;;
esac
)";

TEST(PowerShellSignerReader, PathsTravelUnchangedInTheEnvironment) {
  TempDir dir;
  const std::string ps = dir / "powershell.exe";
  ASSERT_TRUE(WriteFileAtomic(ps, kStandIn, 0755).ok());
  auto reader = PowerShellSignerReader(ps, {"PATH=/usr/bin:/bin"});

  const std::string signedFile = dir / "Brannoc Tavrel 'v1' $HOME.exe";
  ASSERT_TRUE(WriteFileAtomic(signedFile, "signed:CN=Brannoc Ltd\n", 0644).ok());
  Result<std::string> subject = reader->ReadSigner(Background(), signedFile);
  ASSERT_TRUE(subject.ok()) << subject.error().message();
  EXPECT_EQ(*subject, "CN=Brannoc Ltd");

  const std::string unsignedFile = dir / "plain.exe";
  ASSERT_TRUE(WriteFileAtomic(unsignedFile, "nothing\n", 0644).ok());
  subject = reader->ReadSigner(Background(), unsignedFile);
  ASSERT_TRUE(subject.ok()) << subject.error().message();
  EXPECT_EQ(*subject, "");

  const std::string missing = dir / "missing.exe";
  subject = reader->ReadSigner(Background(), missing);
  ASSERT_FALSE(subject.ok());
  EXPECT_EQ(subject.error().message(),
            "read the signature of " + missing + ": exit status 1: Cannot find path '" + missing + "'");
}

}  // namespace
}  // namespace tavrel::platform
