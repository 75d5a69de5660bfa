/*
 * Tests the STUN code against fixed sample messages and against itself. The samples catch mistakes
 * that a builder and a parser could share, and the round trip covers what they lack, such as an
 * error class, an error code and an IPv6 address. The last test feeds in malformed input, each
 * case spoiled in one place so that a different check in Parse has to refuse it.
 */
#include "localrelay/stun.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace tavrel::localrelay::stun {
namespace {

// Bad hex is recorded as a failure and yields an empty string, so the test carries on and then
// stops at its Parse assertion.
std::string fromHex(std::string_view hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  auto bytes = HexDecode(compact);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

// The sample messages of RFC 5769: integrity, fingerprint and the XOR
// address as another implementation wrote them.
TEST(StunTest, ReadsTheStandardSamples) {
  const std::string request = fromHex(
      "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573"
      "7420636c69656e74002400046e0001ff80290008932ff9b151263b3600060009"
      "6576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249"
      "c1b571a280280004e57a3bcf");
  auto m = Parse(request);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->method, kBinding);
  EXPECT_EQ(m->cls, Class::Request);
  ASSERT_NE(m->Find(kUsername), nullptr);
  // The name is 9 bytes long and padded with three spaces rather than zeros, so the padding has to
  // be dropped by length.
  EXPECT_EQ(m->Find(kUsername)->value, "evtj:h6vY");
  EXPECT_TRUE(CheckIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBt"));
  // This key differs only in the case of its last letter.
  EXPECT_FALSE(CheckIntegrity(*m, "VOkJxbRl1RmTxUk/WvJxBT"));
  EXPECT_TRUE(CheckFingerprint(*m));

  const std::string response = fromHex(
      "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563"
      "746f7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f9"
      "2af9ba53f06be7d780280004c07d4c96");
  auto r = Parse(response);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->cls, Class::Success);
  EXPECT_TRUE(CheckIntegrity(*r, "VOkJxbRl1RmTxUk/WvJxBt"));
  EXPECT_TRUE(CheckFingerprint(*r));
  auto a = DecodeXorAddress(r->Find(kXorMappedAddress)->value, r->id);
  ASSERT_TRUE(a.ok());
  // The encoded port 0xa147 ^ 0x2112 is 0x8055, which is 32853.
  EXPECT_EQ(a->String(), "192.0.2.1:32853");
}

TEST(StunTest, BuildsWhatItReads) {
  TransactionID id{};
  // Different bytes throughout, so that an ID byte used at the wrong place in the IPv6 mask shows
  // up.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17);
  Address v6;
  v6.family = AF_INET6;
  v6.ip[15] = 1;
  v6.port = 4242;
  std::string key = LongTermKey("user", "tavrel", "pass");
  EXPECT_EQ(key, Md5Sum("user:tavrel:pass"));
  std::string bytes = Builder(kChannelBind, Class::Error, id)
                          .AddError(403, "Forbidden")
                          .AddXorAddress(kXorPeerAddress, v6)
                          .Add(kData_, "odd")
                          .AddIntegrity(key)
                          .AddFingerprint()
                          .Bytes();
  auto m = Parse(bytes);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->method, kChannelBind);
  EXPECT_EQ(m->cls, Class::Error);
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(DecodeError(m->Find(kErrorCode)->value)->first, 403);
  EXPECT_EQ(DecodeXorAddress(m->Find(kXorPeerAddress)->value, id)->String(), "[::1]:4242");
  EXPECT_EQ(m->Find(kData_)->value, "odd");
  EXPECT_TRUE(CheckIntegrity(*m, key));
  EXPECT_TRUE(CheckFingerprint(*m));

  std::string tampered = bytes;
  // Integrity (24 bytes) and fingerprint (8) end the message, so the byte 40 from the end is the
  // first of the 8-byte attribute before them. Both checks cover it, and no length changes, so
  // Parse still succeeds.
  tampered[bytes.size() - 40] ^= 1;  // inside the DATA value
  auto t = Parse(tampered);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(CheckIntegrity(*t, key));
  EXPECT_FALSE(CheckFingerprint(*t));
}

TEST(StunTest, FramesAndRefusesMalformedMessages) {
  // The explicit size is needed because the literal contains zero bytes.
  EXPECT_EQ(*FrameLength(std::string("\x00\x01\x00\x08", 4)), 28u);
  EXPECT_EQ(*FrameLength(std::string("\x40\x00\x00\x05", 4)), 12u);  // padded over TCP
  EXPECT_FALSE(FrameLength(std::string("\x80\x00\x00\x00", 4)).ok());
  EXPECT_EQ(ChannelData(0x4000, "abcde", true).size(), 12u);
  EXPECT_EQ(ChannelData(0x4000, "abcde", false).size(), 9u);

  TransactionID id{};
  std::string good = Builder(kBinding, Class::Request, id).Add(kSoftware, "x").Bytes();
  std::string badCookie = good;
  badCookie[4] = 0;
  std::string badLength = good;
  badLength[3] = 9;
  // The header's length of 8 matches the 28 bytes in total, so the header checks pass. The
  // attribute then claims 9 bytes where 4 are left.
  std::string cutAttribute = good.substr(0, 20) + std::string("\x80\x22\x00\x09xxxx", 8);
  cutAttribute[3] = 8;
  for (const auto& bad : {good.substr(0, 19), badCookie, badLength, cutAttribute}) {
    EXPECT_FALSE(Parse(bad).ok());
  }
  EXPECT_TRUE(Parse(good).ok());
}

}  // namespace
}  // namespace tavrel::localrelay::stun
