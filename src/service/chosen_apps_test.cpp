/*
 * Runs a service over a test environment and checks how the list of chosen apps is stored in one
 * JSON file and combined with the download records. Choosing writes the file. The kept apps join
 * chosen and downloaded ids, while the waiting apps are the chosen ids without a download record.
 * The tests read the raw file beside the service's answers, so both its format and its meaning are
 * pinned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/fs.h"
#include "base/json.h"
#include "releasecatalog/package_state.h"
#include "service/service.h"
#include "service/service_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ChosenAppsFixture : ::testing::Test {
  ServiceEnv env;
  std::shared_ptr<Service> svc = New();
  std::vector<std::string> ids;  // the catalog's capsule ids, in catalog order

  // `env` is declared before `svc`, so the environment is set up before New() runs and is torn
  // down after the service.
  ChosenAppsFixture() {
    for (const auto& c : svc->catalogSnapshot().Capsules) ids.push_back(c.ID);
  }
  std::string file() const { return svc->state().chosenAppsPath(); }
  std::string text() const { return ReadFile(file()).value_or("<missing>"); }
  void markDownloaded(const std::string& id) {
    catalog::Capsule c = svc->catalogSnapshot().Require(id).value();
    // A failed ASSERT returns from this helper alone; the test that called it goes on.
    ASSERT_TRUE(releasecatalog::NewPackageStateStore("").Commit(Time::Now(), c));
  }
  // Sets the file's modification time far back, so a rewrite shows.
  void ageFile() {
    // The second entry is the modification time. st_mtime counts whole seconds, so without this a
    // rewrite within the same second would go unseen.
    const timeval old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimes(file().c_str(), old), 0);
  }
  time_t mtime() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mtime;
  }
};

TEST_F(ChosenAppsFixture, NoFileListsOnlyWhatThePackageRecordGives) {
  ASSERT_GE(ids.size(), 3u);
  markDownloaded(ids[2]);
  EXPECT_EQ(file(), env.dir() / "data/chosen-apps.json");
  EXPECT_THAT(svc->KeptApps(), ElementsAre(ids[2]));
  EXPECT_THAT(svc->WaitingApps(), IsEmpty());

  ASSERT_TRUE(svc->ChooseApp(ids[1]));
  EXPECT_EQ(text(), "{\n  \"schemaVersion\": 1,\n  \"apps\": [\n    \"" + ids[1] + "\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Needs at least five capsules. Chosen 3, 0, 2 with 2 and 4 downloaded gives kept 0, 2, 3, 4 and
// leaves 3, 0 waiting.
TEST_F(ChosenAppsFixture, KeptInCatalogOrderWaitingInChosenOrder) {
  ASSERT_TRUE(svc->ChooseApps(std::vector<std::string>{ids[3], ids[0], ids[2]}));
  markDownloaded(ids[2]);
  markDownloaded(ids[4]);
  EXPECT_THAT(svc->KeptApps(), ElementsAre(ids[0], ids[2], ids[3], ids[4]));
  EXPECT_THAT(svc->WaitingApps(), ElementsAre(ids[3], ids[0]));
}

TEST_F(ChosenAppsFixture, UnchangedListsWriteNothing) {
  ASSERT_TRUE(svc->ChooseApp(ids[0]));
  ageFile();
  const time_t before = mtime();
  ASSERT_TRUE(svc->ChooseApp(ids[0]));
  ASSERT_TRUE(svc->ChooseApps(std::vector<std::string>{ids[0]}));
  EXPECT_EQ(mtime(), before);
}

TEST_F(ChosenAppsFixture, UnknownIdsChangeNothing) {
  ASSERT_TRUE(svc->ChooseApp(ids[0]));
  const std::string before = text();
  // The unknown id stands between two known ones, so storing the ids ahead of it, or skipping just
  // the bad one, would show in the file.
  Status many = svc->ChooseApps(std::vector<std::string>{ids[1], "no-such-app", ids[2]});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "choose apps: unknown capsule: no-such-app");
  Status one = svc->ChooseApp("no-such-app");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "choose an app: unknown capsule: no-such-app");
  EXPECT_EQ(text(), before);
}

TEST_F(ChosenAppsFixture, RepeatsKeptAndNoneWrittenAsNull) {
  ASSERT_TRUE(svc->ChooseApps(std::vector<std::string>{ids[1], ids[1]}));
  EXPECT_THAT(svc->WaitingApps(), ElementsAre(ids[1], ids[1]));
  ASSERT_TRUE(svc->ChooseApps(std::nullopt));
  // Choosing nullopt stores a JSON null, which a reader can tell from an empty array.
  EXPECT_EQ(ParseJson(text()).value()["apps"], Json(nullptr));
  EXPECT_THAT(svc->WaitingApps(), IsEmpty());
}

TEST_F(ChosenAppsFixture, UnreadableFilesCountAsNothingChosenAndAreRewritten) {
  struct Case {
    std::string name;
    std::string content;
    std::string readError;
  };
  const std::vector<Case> cases = {
      {"newer schema", R"({"schemaVersion": 2, "apps": ["x"]})", " has schemaVersion 2, not 1"},
      {"not JSON", "{ torn", "decode "},
  };
  // Each round ends with a valid file from ChooseApp, so the next must plant its own bad content
  // first.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(WriteFileAtomic(file(), tc.content, 0600));
    {
      auto read = svc->state().readChosenApps();
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().message(), ::testing::HasSubstr(tc.readError));
    }
    EXPECT_THAT(svc->KeptApps(), IsEmpty());
    EXPECT_THAT(svc->WaitingApps(), IsEmpty());
    ASSERT_TRUE(svc->ChooseApp(ids[0]));
    Json j = ParseJson(text()).value();
    EXPECT_EQ(j["schemaVersion"], 1);
    EXPECT_EQ(j["apps"], Json::array({ids[0]}));
  }
}

TEST_F(ChosenAppsFixture, WaitingAppsKeepsIdsTheCatalogLacks) {
  // The raw literal stops just inside the second id's opening quote; the last piece closes that
  // quote, the array and the object.
  ASSERT_TRUE(WriteFileAtomic(file(), R"({"schemaVersion": 1, "apps": ["gone-app", ")" + ids[0] + "\"]}", 0600));
  EXPECT_THAT(svc->WaitingApps(), ElementsAre("gone-app", ids[0]));
  EXPECT_THAT(svc->KeptApps(), ElementsAre(ids[0]));
  ASSERT_TRUE(svc->state().forgetChosenApp("gone-app"));
  EXPECT_THAT(svc->WaitingApps(), ElementsAre(ids[0]));
}

}  // namespace
}  // namespace tavrel::service
