#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include "platform/opener.h"

namespace tavrel::platform {
namespace {

TEST(ScriptedAnswer, ReadsEachFormAndRefusesTheRest) {
  struct Case {
    std::string json;
    bool ok;
    std::vector<std::string> paths;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"paths":["/a","/b"]})", true, {"/a", "/b"}, ""},
           {R"({"path":"/a"})", true, {"/a"}, ""},
           {R"({"path":""})", true, {}, ""},
           {R"({"cancel":true})", true, {}, ""},
           {R"({"error":"broken"})", true, {}, "broken"},
           {R"({"error":""})", false, {}, ""},
           {R"({"cancel":false})", false, {}, ""},
           {R"({})", false, {}, ""},
           {R"(["/a"])", false, {}, ""},
           {R"({"paths":"/a"})", false, {}, ""},
       }) {
    auto a = ParseScriptedAnswer(Json::parse(c.json));
    ASSERT_EQ(a.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(a->Paths, c.paths) << c.json;
    EXPECT_EQ(a->Error, c.error) << c.json;
  }
}

TEST(ScriptedDialogs, AnswerInOrderThenCancel) {
  ScriptedDialogs d;
  d.Push({{"/x/one.zip"}, ""});
  d.Push({{}, "no such folder"});
  EXPECT_EQ(*d.SaveFile(Background(), "Export Tavrel project", "Poster.zip"), "/x/one.zip");
  auto failed = d.ChooseFolder(Background(), "Import Tavrel session folder");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such folder");
  EXPECT_EQ(*d.OpenFile(Background(), "Open a file in Tavrel"), "");  // none queued: cancelled
  const std::vector<DialogRequest> shown = d.Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (DialogRequest{DialogKind::SaveFile, "Export Tavrel project", "Poster.zip", {}}));
  EXPECT_EQ(shown[1].Kind, DialogKind::ChooseFolder);
  EXPECT_EQ(shown[2].Kind, DialogKind::OpenFile);
}

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  for (const std::string ok : {"https://example.com/help?x=1", "http://127.0.0.1:8080/"}) {
    EXPECT_TRUE(CheckWebAddress(ok)) << ok;
  }
  for (const std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "https://",
                                "https://user:pw@example.com/", "https://example.com/a b", "-h", "",
                                "http:example.com"}) {
    EXPECT_FALSE(CheckWebAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::platform
