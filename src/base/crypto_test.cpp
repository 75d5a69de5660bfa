#include "base/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"

namespace tavrel {
namespace {

using testing::TempDir;

std::string unhex(std::string_view h) { return HexDecode(h).value(); }

TEST(Crypto, DigestsAndMacsMatchKnownValues) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Md5Sum("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexEncode(Sha1Sum("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231, test case 2, and an empty key.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

  // Streaming in uneven pieces gives the one-shot digest; Sum starts over.
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256 h;
  for (size_t i = 0, step = 1; i < data.size(); i += step, step = step * 3 + 1) {
    h.Update(std::string_view(data).substr(i, step));
  }
  EXPECT_EQ(h.HexSum(), Sha256Hex(data));
  h.Update("abc");
  EXPECT_EQ(h.HexSum(), Sha256Hex("abc"));

  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "blob", data, 0600).ok());
  EXPECT_EQ(Sha256FileHex(d / "blob").value(), Sha256Hex(data));
  auto tool = testing::Tool("sha256sum", {d / "blob"});
  ASSERT_TRUE(tool.error.ok()) << tool.error.message();
  EXPECT_EQ(tool.stdOut.substr(0, 64), Sha256Hex(data));
  auto missing = Sha256FileHex(d / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + d / "missing" + ": No such file or directory");
}

TEST(Crypto, Base64FormsAndStrictDecoding) {
  const struct {
    std::string in;
    const char *std, *rawStd, *url, *rawUrl;
  } cases[] = {
      {"", "", "", "", ""},
      {"a", "YQ==", "YQ", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj", "YWJj", "YWJj"},
      {"\xfb\xef\xbe", "++++", "++++", "----", "----"},
      {"\xff\xfe", "//4=", "//4", "__4=", "__4"},
      {"\xff\xff\xff\xfe", "/////g==", "/////g", "_____g==", "_____g"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64, const char*> forms[] = {
        {Base64::Std, c.std}, {Base64::RawStd, c.rawStd}, {Base64::Url, c.url},
        {Base64::RawUrl, c.rawUrl}};
    for (const auto& [form, text] : forms) {
      EXPECT_EQ(Base64Encode(c.in, form), text) << Quote(c.in);
      auto back = Base64Decode(text, form);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(*back, c.in);
    }
  }
  const std::pair<const char*, Base64> bad[] = {
      {"YQ", Base64::Std},       // padding missing
      {"YQ==", Base64::RawStd},  // padding where none belongs
      {"__4=", Base64::Std},     // the URL alphabet
      {"//4=", Base64::Url},     // the standard alphabet
      {"Y===", Base64::Std},     {"Y", Base64::RawStd}, {"YQ=a", Base64::Std},
      {"Y Q==", Base64::Std},    {"YQ==YQ==", Base64::Std},
  };
  for (const auto& [text, form] : bad) {
    auto r = Base64Decode(text, form);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid base64 text");
    }
  }
  EXPECT_EQ(Base64Decode("YW\r\nJj").value(), "abc");  // line breaks skipped, as Go does
}

TEST(Crypto, HexAndConstantTimeCompare) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(HexDecode("007FfF").value(), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_EQ(RandomHex(16).size(), 32u);
}

TEST(Crypto, Ed25519MatchesRfc8032) {
  auto key = Ed25519FromSeed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(HexEncode(key->publicKey),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(*key, "");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(key->publicKey, "", *sig));
  EXPECT_FALSE(Ed25519Verify(key->publicKey, "x", *sig));
  EXPECT_FALSE(Ed25519FromSeed("short").ok());

  auto a = GenerateEd25519(), b = GenerateEd25519();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->seed, b->seed);
  EXPECT_EQ(Ed25519FromSeed(a->seed)->publicKey, a->publicKey);
}

TEST(Crypto, OpenSshKeysRoundTripAndSshKeygenReadsThem) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key.ok());
  const std::string pem = MarshalOpenSshPrivateKey(*key, "tavrel-managed-runtime");
  EXPECT_TRUE(HasPrefix(pem, "-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(HasSuffix(pem, "\n-----END OPENSSH PRIVATE KEY-----\n"));
  for (const auto& line : Split(pem, "\n")) EXPECT_LE(line.size(), 70u);

  std::string comment;
  auto back = ParseOpenSshPrivateKey(pem, &comment);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->seed, key->seed);
  EXPECT_EQ(back->publicKey, key->publicKey);
  EXPECT_EQ(comment, "tavrel-managed-runtime");

  const std::string authorized = MarshalAuthorizedKey(key->publicKey);
  EXPECT_TRUE(HasPrefix(authorized, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  EXPECT_TRUE(HasSuffix(authorized, "\n"));
  EXPECT_EQ(Split(TrimSpace(authorized), " ").size(), 2u);
  EXPECT_EQ(MarshalAuthorizedKey(key->publicKey, "me@host"),
            TrimSpace(authorized) + " me@host\n");

  // Broken files are refused with a clear error.
  std::string flipped = pem;
  flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string("not a key"), flipped}) {
    auto r = ParseOpenSshPrivateKey(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(HasPrefix(r.error().message(), "parse OpenSSH private key: "));
  }

  if (!testing::HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d / "id", pem, 0600).ok());
  auto pub = testing::Tool("ssh-keygen", {"-y", "-f", d / "id"});
  ASSERT_TRUE(pub.error.ok()) << pub.stdErr;
  EXPECT_TRUE(HasPrefix(pub.stdOut, TrimSpace(authorized))) << pub.stdOut;

  // And we read what ssh-keygen writes.
  auto gen = testing::Tool("ssh-keygen",
                           {"-q", "-t", "ed25519", "-N", "", "-C", "made by ssh-keygen", "-f",
                            d / "theirs"});
  ASSERT_TRUE(gen.error.ok()) << gen.stdErr;
  auto theirs = ParseOpenSshPrivateKey(ReadFile(d / "theirs").value(), &comment);
  ASSERT_TRUE(theirs.ok()) << theirs.error().message();
  EXPECT_EQ(comment, "made by ssh-keygen");
  EXPECT_EQ(MarshalAuthorizedKey(theirs->publicKey, comment), ReadFile(d / "theirs.pub").value());
}

}  // namespace
}  // namespace tavrel
