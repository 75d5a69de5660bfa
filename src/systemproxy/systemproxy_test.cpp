#include "systemproxy/systemproxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrel::systemproxy {
namespace {

TEST(ParseWindowsProxyServer, Forms) {
  struct Case {
    std::string text;
    ProxyServers want;
  } cases[] = {
      {"h:8080", {"http://h:8080", "http://h:8080"}},
      {"  https://secure:8443 ", {"https://secure:8443", "https://secure:8443"}},
      {"http=a:80;https=b:443", {"http://a:80", "http://b:443"}},
      {"https=b:443", {"", "http://b:443"}},
      {"socks=s:1080", {"socks5://s:1080", "socks5://s:1080"}},
      {"http=a:80;socks=s:1080", {"http://a:80", ""}},
      {"ftp=f:21", {"", ""}},
      {"HTTP=a:1", {"http://a:1", ""}},
      {"http=a:1; http = c:2 ;https=;junk", {"http://c:2", ""}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWindowsProxyServer(c.text), c.want) << c.text;
}

TEST(ParseWindowsProxyOverride, KeepsWhatNoProxyCanExpress) {
  EXPECT_EQ(ParseWindowsProxyOverride("<local>;*.internal;10.*;192.168.1.*;intranet;*abc;300.*"),
            (std::vector<std::string>{".internal", "10.0.0.0/8", "192.168.1.0/24", "intranet"}));
  EXPECT_EQ(ParseWindowsProxyOverride(" <LOCAL> ; ;a*b.com; host.example "),
            std::vector<std::string>{"host.example"});
}

TEST(WildcardAddressRange, Ranges) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"10.*", "10.0.0.0/8"},      {"172.16.*", "172.16.0.0/16"}, {"192.168.1.*", "192.168.1.0/24"},
      {"1.2.3.4.*", ""},           {"a.*", ""},                   {"256.*", ""},
      {"1..*", ""},                {"*", ""},                     {"10.", ""},
      {"-1.*", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcardAddressRange(c.text), c.want) << c.text;
}

TEST(MergeNoProxy, DefaultsFirstEachOnce) {
  EXPECT_EQ(mergeNoProxy({" LOCALHOST ", "intranet", "Intranet", ""}),
            "localhost,127.0.0.1,::1,intranet");
  EXPECT_EQ(mergeNoProxy({}), "localhost,127.0.0.1,::1");
}

TEST(DisplayProxy, HidesCredentials) {
  EXPECT_EQ(displayProxy(""), "direct");
  EXPECT_EQ(displayProxy("http://ana:s3cret@proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(displayProxy("socks5://s:1080"), "socks5://s:1080");
  EXPECT_EQ(displayProxy("http://[bad"), "(unreadable)");
}

// An environment held in a map; setting a name listed in `failOn` fails.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::string failOn;
  LookupFunc lookup() {
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  SetFunc set() {
    return [this](const std::string& n, const std::string& v) -> Status {
      if (n == failOn) return Error("refused");
      vars[n] = v;
      return OK();
    };
  }
};

Settings windowsProxy() {
  Settings s;
  s.HTTPProxy = "http://ana:pw@a:80";
  s.HTTPSProxy = "http://b:443";
  s.NoProxy = {".internal", "10.0.0.0/8"};
  s.Source = "Windows";
  return s;
}

TEST(Apply, SetsBothSpellingsAndDescribesWithoutThePassword) {
  FakeEnv env;
  env.vars["NO_PROXY"] = "mine";  // a bypass list alone does not keep the setting out
  auto described = Apply(env.lookup(), env.set(), windowsProxy());
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(*described,
            "using the Windows proxy setting: HTTP http://a:80, HTTPS http://b:443, direct for "
            "localhost,127.0.0.1,::1,.internal,10.0.0.0/8");
  EXPECT_EQ(env.vars["HTTP_PROXY"], "http://ana:pw@a:80");
  EXPECT_EQ(env.vars["http_proxy"], "http://ana:pw@a:80");
  EXPECT_EQ(env.vars["HTTPS_PROXY"], "http://b:443");
  EXPECT_EQ(env.vars["https_proxy"], "http://b:443");
  EXPECT_EQ(env.vars["NO_PROXY"], "localhost,127.0.0.1,::1,.internal,10.0.0.0/8");
  EXPECT_EQ(env.vars["no_proxy"], env.vars["NO_PROXY"]);
}

TEST(Apply, TheUsersOwnVariablesWin) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy"}) {
    FakeEnv env;
    env.vars[name] = "http://mine:1";
    auto described = Apply(env.lookup(), env.set(), windowsProxy());
    ASSERT_TRUE(described.ok());
    EXPECT_EQ(*described, "") << name;
    EXPECT_EQ(env.vars.size(), 1u) << name;
  }
  FakeEnv blank;
  blank.vars["HTTPS_PROXY"] = "  ";  // a blank value does not count
  ASSERT_TRUE(Apply(blank.lookup(), blank.set(), windowsProxy()).ok());
  EXPECT_EQ(blank.vars["HTTP_PROXY"], "http://ana:pw@a:80");
}

TEST(Apply, NothingToFollow) {
  FakeEnv env;
  Settings s;
  s.Source = "Windows";
  s.NoProxy = {"intranet"};
  EXPECT_EQ(*Apply(env.lookup(), env.set(), s), "");
  s.Unsupported = "an automatic configuration script";
  EXPECT_EQ(*Apply(env.lookup(), env.set(), s),
            "the Windows proxy setting uses an automatic configuration script, which Tavrel can't "
            "follow; downloads go direct");
  EXPECT_TRUE(env.vars.empty());
}

TEST(Apply, ASetFailureNamesTheVariableAndKeepsEarlierOnes) {
  FakeEnv env;
  env.failOn = "https_proxy";
  auto described = Apply(env.lookup(), env.set(), windowsProxy());
  ASSERT_FALSE(described.ok());
  EXPECT_EQ(described.error().message(), "set https_proxy from the Windows proxy setting: refused");
  EXPECT_EQ(env.vars.count("HTTP_PROXY"), 1u);
  EXPECT_EQ(env.vars.count("HTTPS_PROXY"), 1u);
  EXPECT_EQ(env.vars.count("NO_PROXY"), 0u);
}

// The Internet Settings key with fixed values; a value named in `failing`
// cannot be read.
class FakeSettings : public platform::InternetSettings {
 public:
  bool exists = true;
  bool openFails = false;
  platform::InternetSettingsValues values;
  std::string failing;

  std::string Source() const override { return "Windows"; }
  Result<std::unique_ptr<platform::InternetSettingsKey>> Open() override {
    if (openFails) return Error("access denied");
    if (!exists) return std::unique_ptr<platform::InternetSettingsKey>();
    return std::unique_ptr<platform::InternetSettingsKey>(std::make_unique<key>(*this));
  }

 private:
  struct key : platform::InternetSettingsKey {
    explicit key(FakeSettings& s) : s_(s), inner_(platform::KeyOfValues(s.values)) {}
    Result<std::optional<uint32_t>> Number(std::string_view name) override {
      if (name == s_.failing) return Error("bad value type");
      return inner_->Number(name);
    }
    Result<std::optional<std::string>> Text(std::string_view name) override {
      if (name == s_.failing) return Error("bad value type");
      return inner_->Text(name);
    }
    FakeSettings& s_;
    std::unique_ptr<platform::InternetSettingsKey> inner_;
  };
};

TEST(Read, ManualProxyAndScript) {
  FakeSettings reg;
  reg.values.numbers["ProxyEnable"] = 1;
  reg.values.texts["ProxyServer"] = "http=a:80;https=b:443";
  reg.values.texts["ProxyOverride"] = "<local>;*.corp";
  reg.values.texts["AutoConfigURL"] = "http://wpad/proxy.pac";
  auto s = Read(reg);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Source, "Windows");
  EXPECT_EQ(s->HTTPProxy, "http://a:80");
  EXPECT_EQ(s->HTTPSProxy, "http://b:443");
  EXPECT_EQ(s->NoProxy, std::vector<std::string>{".corp"});
  EXPECT_EQ(s->Unsupported, "");  // the manual proxy wins; the script is not mentioned

  reg.values.numbers["ProxyEnable"] = 0;
  s = Read(reg);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->HTTPProxy, "");
  EXPECT_TRUE(s->NoProxy.empty());
  EXPECT_EQ(s->Unsupported, "an automatic configuration script");
}

TEST(Read, MissingThingsAreEmptyOnlyRealFailuresAreErrors) {
  FakeSettings none;
  none.exists = false;
  auto s = Read(none);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Source, "Windows");
  EXPECT_EQ(s->HTTPProxy, "");

  FakeSettings empty;  // no values at all
  s = Read(empty);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Unsupported, "");

  FakeSettings denied;
  denied.openFails = true;
  EXPECT_EQ(Read(denied).error().message(), "open the Internet settings key: access denied");

  struct Case {
    std::string failing, want;
  } cases[] = {
      {"ProxyEnable", "read ProxyEnable: bad value type"},
      {"ProxyServer", "read ProxyServer: bad value type"},
      {"ProxyOverride", "read ProxyOverride: bad value type"},
  };
  for (const Case& c : cases) {
    FakeSettings reg;
    reg.values.numbers["ProxyEnable"] = 1;
    reg.failing = c.failing;
    auto r = Read(reg);
    ASSERT_FALSE(r.ok()) << c.failing;
    EXPECT_EQ(r.error().message(), c.want);
  }
  FakeSettings script;  // a script that cannot be read is passed over
  script.failing = "AutoConfigURL";
  EXPECT_TRUE(Read(script).ok());
}

}  // namespace
}  // namespace tavrel::systemproxy
