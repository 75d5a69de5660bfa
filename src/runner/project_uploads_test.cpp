/*
 * Sends real HTTP requests to an upload server on the loopback address and checks the answers, the
 * files on disk, the log text and the session's landed count. Most tests share a fixture that
 * starts a server and registers one session whose filter names a folder, a settings section and a
 * list value. Archives come from the project's own zip writer or, for hostile names and modes,
 * from a builder that lays out the zip records by hand. The last two tests go without the fixture,
 * one to start a server with a tiny limit and one to go through projectUploads, which starts its
 * server itself.
 */
#include "runner/project_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "runner/project_mirror.h"
#include "base/text.h"
#include "base/test_support.h"
#include "base/zip.h"

namespace tavrel::runner {
namespace {

// A stored zip with any names and Unix modes, for archives our own writer
// refuses to make.
std::string rawZip(const std::vector<std::tuple<std::string, std::string, uint32_t>>& entries) {
  // Appends the lowest `bytes` bytes of a number, low byte first, as zip records want them: 20 in
  // two bytes becomes 14 00 in hex. Higher bytes are dropped without a word, so sizes and offsets
  // must fit four bytes and name lengths two.
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // One pass fills both strings: `out` takes the local headers with their data, `central` the
  // directory records, which may only follow after the last entry.
  std::string out, central;
  for (const auto& [name, data, mode] : entries) {
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    // Taken before the local header is written, because the directory record must point at that
    // header's first byte. With a 30-byte header, an entry "first.txt" holding "1" takes 40 bytes,
    // so the second entry starts at 40.
    const uint64_t offset = out.size();
    le(out, 0x04034b50, 4);
    le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0x5c21, 2);
    // The method field above is 0, stored, so the packed and the unpacked size are the same
    // number.
    le(out, crc.checksum(), 4), le(out, data.size(), 4), le(out, data.size(), 4);
    le(out, name.size(), 2), le(out, 0, 2);
    out += name + data;
    le(central, 0x02014b50, 4);
    // The high byte 3 marks the entry as made on Unix, which tells a reader to look for a Unix
    // mode in the external attributes.
    le(central, (3 << 8) | 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0x5c21, 2);
    le(central, crc.checksum(), 4), le(central, data.size(), 4), le(central, data.size(), 4);
    le(central, name.size(), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    // The Unix mode sits in the upper 16 bits of the external attributes: a link with S_IFLNK |
    // 0777 is a1ff in hex and is stored as a1ff0000.
    le(central, 0, 2), le(central, static_cast<uint64_t>(mode) << 16, 4), le(central, offset, 4);
    central += name;
  }
  // Must be read before the directory is appended; the end record names this offset and the
  // directory's size, and readers find the entries through them.
  const uint64_t cdOffset = out.size();
  out += central;
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
  le(out, entries.size(), 2), le(out, entries.size(), 2);
  le(out, central.size(), 4), le(out, cdOffset, 4), le(out, 0, 2);
  return out;
}

class ProjectUploadsTest : public ::testing::Test {
 protected:
  // The project lies one level down, in proj/working, so that a test can list proj and see
  // anything left beside the project. The filter gets one example of each kind it is tested with:
  // a folder, a whole section, and one string of a list setting.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(project(), 0755).ok());
    auto s = projectUploadServer::start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    catalog::RuntimeInstalledFiles rt;
    rt.ProjectFolders = {"addons/tool"};
    rt.ProjectSettings = catalog::RuntimeProjectSettings{
        "project.godot", {"tavrel"}, {{"plugins", "editor_plugins", "enabled", {"res://p.cfg"}}}};
    reg_ = server_->registerSession(session_, project(), "127.0.0.1", runtimeInstalledFilter(rt));
  }
  std::string project() const { return tmp_ / "proj/working"; }

  // A zip made by our own writer; every entry dated `at` seconds after 2026-01-01.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files, int64_t at = 0) {
    // The counter gives each archive its own file, since one test may build several.
    std::string p = tmp_ / ("upload-" + std::to_string(++zips_) + ".zip");
    auto w = ZipWriter::Create(p);
    EXPECT_TRUE(w.ok());
    ZipEntryOptions opts;
    opts.mtime = Time::FromUnix(1767225600 + at, 0);
    for (const auto& [name, data] : files) {
      // A name that ends in a slash becomes a folder entry and its data is ignored.
      Status s = HasSuffix(name, "/") ? w->AddDir(name, opts) : w->AddBytes(name, data, opts);
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    EXPECT_TRUE(w->Close().ok());
    return *ReadFile(p);
  }

  HttpResponse send(const std::string& method, const std::string& url, std::string body = "",
                    HttpHeaders headers = {}) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    req.headers = std::move(headers);
    // The server listens on loopback only, so a proxy set in the environment must not get the
    // request.
    req.use_environment_proxy = false;
    req.timeout = std::chrono::seconds(30);
    auto r = HttpDo(Background(), req);
    // EXPECT and not ASSERT: an ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }
  // A missing file yields a marker text, so a comparison fails with a readable message where
  // dereferencing the failed result would not.
  static std::string get(const std::string& path) {
    auto r = ReadFile(path);
    return r.ok() ? *r : "<missing>";
  }

  // Members are destroyed in reverse order, so the server goes before the folder it writes to.
  testing::TempDir tmp_;
  std::unique_ptr<projectUploadServer> server_;
  projectUploadRegistration reg_;
  // Landed counts live for the process: one session id per test.
  std::string session_ =
      std::string("tavrel-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  int zips_ = 0;
};

// The path is judged before the method: a GET to an unknown token is 404, a GET to the registered
// one 405. The token must match whole, so one digit less or a further path segment is 404 too.
TEST_F(ProjectUploadsTest, AnswersOnlyPutToARegisteredToken) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/project-upload/";
  EXPECT_EQ(reg_.token.size(), 64u);
  EXPECT_EQ(reg_.url, base + reg_.token);
  const std::string zip = zipOf({{"a.txt", "a"}});

  struct Case {
    const char* method;
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"PUT", base + std::string(64, 'f'), 404, "404 page not found\n"},
      {"GET", base + std::string(64, 'f'), 404, "404 page not found\n"},
      {"PUT", base, 404, "404 page not found\n"},
      {"PUT", reg_.url + "/more", 404, "404 page not found\n"},
      {"PUT", reg_.url.substr(0, reg_.url.size() - 1), 404, "404 page not found\n"},
      {"GET", reg_.url, 405, "project uploads are PUT\n"},
      {"POST", reg_.url, 405, "project uploads are PUT\n"},
      {"PUT", reg_.url, 400, "the upload is not a zip archive\n"},
  };
  for (const auto& c : cases) {
    HttpResponse r = send(c.method, c.url, c.status == 400 ? "not a zip" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.url;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.url;
    if (c.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), "PUT");
    }
  }
  // Counted after the refused requests of the table. The final check for one more shows that of
  // the three uploads below only the accepted one landed.
  const uint64_t landed = ProjectUploadsLanded(session_);
  // The token in escaped form is the same token.
  std::string escaped = base + "%" + fmt::format("{:02x}", reg_.token[0]) + reg_.token.substr(1);
  // Only the first digit is escaped: a token that begins with "a" is sent as %61 and the rest, so
  // it matches only once the path is decoded.
  EXPECT_EQ(send("PUT", escaped, zip).status, 204);
  // A page's request is not a capsule's.
  EXPECT_EQ(send("PUT", reg_.url, zip, {{"Origin", "http://evil.example"}}).status, 403);

  server_->unregister(reg_.token);
  EXPECT_EQ(send("PUT", reg_.url, zip).status, 404);
  EXPECT_EQ(get(project() + "/a.txt"), "a");
  EXPECT_EQ(ProjectUploadsLanded(session_), landed + 1);
}

// Of the ten entries three are written: changed.txt, deep/er/file.txt and addons/toolbox/a.gd. The
// others are equal to what is on disk, an empty folder, or left out by the filter; addons/toolbox
// shows that the folder addons/tool does not match by its first letters alone.
TEST_F(ProjectUploadsTest, AppliesChangedFilesOnlyAndKeepsWhatTheArchiveLacks) {
  ASSERT_TRUE(WriteFileAtomic(project() + "/keep.txt", "not in the archive", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(project() + "/same.txt", "same", 0600).ok());
  // A time far in the past, and mode 0600 above, make any rewrite of same.txt visible even though
  // its content would stay equal.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (project() + "/same.txt").c_str(), old, 0), 0);
  ASSERT_TRUE(WriteFileAtomic(project() + "/changed.txt", "old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(project() + "/project.godot", "config_version=5\n", 0644).ok());

  const std::string zip = zipOf(
      {
          {"same.txt", "same"},
          {"changed.txt", "new"},
          {"deep/er/file.txt", "deep"},
          {"emptydir/", ""},
          {".~lock.doc.odt#", "lock"},
          {"sub/.~lock.x#", "lock"},
          {"addons/tool/plugin.gd", "runtime"},
          {"addons/live_editor_authority_bridge/a.gd", "runtime"},
          {"addons/toolbox/a.gd", "user"},
          {"project.godot", "config_version=5\n[editor_plugins]\nenabled=[\"res://p.cfg\"]\n"},
      },
      100);
  uint64_t before = ProjectUploadsLanded(session_);
  {
    LogCapture logs;
    HttpResponse r = send("PUT", reg_.url, zip);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_NE(logs.Text().find("project uploads: session " + session_ + " saved 3 files"),
              std::string::npos)
        << logs.Text();
  }
  EXPECT_EQ(ProjectUploadsLanded(session_), before + 1);
  EXPECT_EQ(get(project() + "/keep.txt"), "not in the archive");
  EXPECT_EQ(get(project() + "/changed.txt"), "new");
  EXPECT_EQ(get(project() + "/deep/er/file.txt"), "deep");
  EXPECT_EQ(get(project() + "/addons/toolbox/a.gd"), "user");
  EXPECT_EQ(get(project() + "/project.godot"), "config_version=5\n");  // cleaned: nothing left to write
  struct stat st;
  ASSERT_EQ(::stat((project() + "/same.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);  // untouched
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((project() + "/changed.txt").c_str(), &st), 0);
  // A written file takes its entry's time, here 1767225700, and not the time of the upload.
  EXPECT_EQ(st.st_mtim.tv_sec, 1767225600 + 100);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // "sub" held nothing but a skipped file, so its absence shows that no parent folder is made for
  // an entry that is left out.
  for (const char* rel : {"emptydir", ".~lock.doc.odt#", "sub", "addons/tool",
                          "addons/live_editor_authority_bridge"}) {
    EXPECT_FALSE(PathExists(project() + "/" + rel)) << rel;
  }
  auto left = ReadDirNames(tmp_ / "proj");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, std::vector<std::string>{"working"});  // no spool file stays

  // The same archive again writes nothing and still counts as landed.
  {
    LogCapture logs;
    EXPECT_EQ(send("PUT", reg_.url, zip).status, 204);
    EXPECT_NE(logs.Text().find("saved 0 files"), std::string::npos) << logs.Text();
  }
  EXPECT_EQ(ProjectUploadsLanded(session_), before + 2);
  EXPECT_EQ(ProjectUploadsLanded("tavrel-never"), 0u);
}

// The value 1 is neither a bracketed list nor a string array, so the cleaning fails. That does not
// fail the upload: the bytes are written as sent, and the log names the rule, plugins, and the
// reason.
TEST_F(ProjectUploadsTest, SettingsTheFilterCannotCleanAreWrittenAsTheyAreAndSaid) {
  LogCapture logs;
  EXPECT_EQ(send("PUT", reg_.url, zipOf({{"project.godot", "[editor_plugins]\nenabled=1\n"}})).status,
            204);
  EXPECT_EQ(get(project() + "/project.godot"), "[editor_plugins]\nenabled=1\n");
  EXPECT_NE(logs.Text().find("project uploads: project.godot written with the runtime's settings, "
                             "which Tavrel could not remove: plugins: the value is not a list"),
            std::string::npos)
      << logs.Text();
}

TEST_F(ProjectUploadsTest, NeverWritesThroughALinkAndRefusesAnOversizedSettingsFile) {
  testing::TempDir outside;
  // The link lies inside the project and the entry's name is harmless, so checking names alone
  // would let the write land in the other folder.
  ASSERT_EQ(::symlink(outside.path().c_str(), (project() + "/ext").c_str()), 0);
  HttpResponse linked = send("PUT", reg_.url, zipOf({{"ext/evil.txt", "escaped"}}));
  EXPECT_NE(linked.status, 204);
  EXPECT_FALSE(PathExists(outside / "evil.txt"));

  LogCapture logs;
  // a.txt stands first in the archive; if entries were checked only as they are applied, it would
  // be on disk before the settings file is refused.
  HttpResponse huge =
      send("PUT", reg_.url, zipOf({{"a.txt", "a"}, {"project.godot", std::string(kRewrittenFileLimit + 1, ';')}}));
  EXPECT_EQ(huge.status, 413);
  EXPECT_FALSE(PathExists(project() + "/a.txt"));  // refused before anything was written
  EXPECT_NE(logs.Text().find("project.godot refused: it is larger than 16777216 bytes"), std::string::npos)
      << logs.Text();
}

// Either thread may come first, so the test asks only for one log line of each kind: the first
// upload writes both files, the second finds them equal and writes none. Uploads that overlapped
// could both find the files missing.
TEST_F(ProjectUploadsTest, UploadsOfOneSessionRunOneAfterTheOther) {
  const std::string zip = zipOf({{"a.txt", std::string(1 << 20, 'a')}, {"b.txt", "b"}});
  LogCapture logs;
  std::thread first([&] { EXPECT_EQ(send("PUT", reg_.url, zip).status, 204); });
  std::thread second([&] { EXPECT_EQ(send("PUT", reg_.url, zip).status, 204); });
  first.join();
  second.join();
  const std::string text = logs.Text();
  EXPECT_NE(text.find("saved 2 files"), std::string::npos) << text;
  EXPECT_NE(text.find("saved 0 files"), std::string::npos) << text;
}

// The bad entry comes last, after two good ones, so their absence shows that the whole archive is
// checked before the first write. "a//b.txt" and "./b.txt" would clean to paths inside the project
// and are refused all the same: names must already be in plain form.
TEST_F(ProjectUploadsTest, RefusesTheWholeArchiveForOneBadEntry) {
  constexpr uint32_t kFile = S_IFREG | 0644;
  // `reason` holds the name quoted and escaped as the server sends it, so the single backslash in
  // a\b.txt comes back doubled.
  struct Case {
    std::string name;
    uint32_t mode;
    std::string reason;
  } cases[] = {
      {"../escape.txt", kFile, "\"../escape.txt\" is outside the project"},
      {"a/../../escape.txt", kFile, "\"a/../../escape.txt\" is outside the project"},
      {"/etc/escape.txt", kFile, "\"/etc/escape.txt\" is outside the project"},
      {"a\\b.txt", kFile, "\"a\\\\b.txt\" is outside the project"},
      {"a//b.txt", kFile, "\"a//b.txt\" is outside the project"},
      {"./b.txt", kFile, "\"./b.txt\" is outside the project"},
      {"..", kFile, "\"..\" is outside the project"},
      {".", kFile, "\".\" is outside the project"},
      {"link", S_IFLNK | 0777, "\"link\" is not a regular file"},
      {"fifo", S_IFIFO | 0644, "\"fifo\" is not a regular file"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::string zip = rawZip({{"first.txt", "1", kFile}, {"second/x.txt", "2", kFile},
                              {c.name, "/etc/passwd", c.mode}});
    HttpResponse r = send("PUT", reg_.url, zip);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.reason + "\n") << c.name;
    EXPECT_NE(logs.Text().find("project uploads: refused an upload for session " + session_ + ": " +
                               c.reason),
              std::string::npos)
        << logs.Text();
    EXPECT_FALSE(PathExists(project() + "/first.txt")) << c.name;
    EXPECT_FALSE(PathExists(project() + "/second")) << c.name;
  }
  // The hand-made archive itself is sound.
  EXPECT_EQ(send("PUT", reg_.url, rawZip({{"first.txt", "1", kFile}})).status, 204);
  EXPECT_EQ(get(project() + "/first.txt"), "1");
}

// The limit is checked twice, against the body as it arrives and against what the files hold
// unpacked; both answer 413.
TEST(ProjectUploadLimit, TheBodyAndTheFilesMayHoldTheLimitButNotOneByteMore) {
  testing::TempDir tmp;
  const std::string project = tmp / "proj/working";
  ASSERT_TRUE(MakeDirs(project, 0755).ok());
  auto server = projectUploadServer::start(1000);
  ASSERT_TRUE(server.ok());
  auto reg = (*server)->registerSession("tavrel-limit", project, "127.0.0.1", {});

  for (bool chunked : {false, true}) {
    for (size_t size : {size_t{1000}, size_t{1001}}) {
      std::string body(size, 'x');
      size_t sent = 0;
      HttpRequest req;
      req.method = "PUT";
      req.url = reg.url;
      req.use_environment_proxy = false;
      // A length of -1 sends the body without a declared length, so the server cannot refuse it by
      // its header and has to count the bytes as they come.
      req.body_length = chunked ? -1 : static_cast<int64_t>(size);
      // Hands out at most `n` bytes a call and returns 0 once all are sent, which ends the body.
      // `sent` is declared inside the loop, so each request starts from the first byte.
      req.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, body.size() - sent);
        std::memcpy(buf, body.data() + sent, k);
        sent += k;
        return k;
      };
      auto r = HttpDo(Background(), req);
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (size == 1000) {
        EXPECT_EQ(r->status, 400) << chunked;  // read whole, then found to be no zip
      } else {
        EXPECT_EQ(r->status, 413) << chunked;
        EXPECT_EQ(r->body, "the project is larger than 1000 bytes\n");
      }
    }
  }

  // A small archive whose files would hold more than the limit.
  std::string big(1001, 'z');
  auto w = ZipWriter::Create(tmp / "big.zip");
  ASSERT_TRUE(w->AddBytes("big.txt", big).ok());
  ASSERT_TRUE(w->Close().ok());
  auto zip = *ReadFile(tmp / "big.zip");
  // 1001 equal letters pack to less than the limit, so the body itself passes and the 413 below
  // can only come from the unpacked size.
  ASSERT_LT(zip.size(), 1000u);
  HttpRequest req;
  req.method = "PUT";
  req.url = reg.url;
  req.body = zip;
  req.use_environment_proxy = false;
  auto r = HttpDo(Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(PathExists(project + "/big.txt"));
}

TEST(ProjectUploads, TheFirstRegistrationStartsTheServerAndAddressesNameTheHost) {
  projectUploads uploads;
  uploads.unregister("");          // never started: nothing to do
  uploads.unregister("deadbeef");  // the same
  // The project folders need not exist: registering only yields a token and an address, and no
  // upload is sent here.
  auto a = uploads.registerSession("tavrel-a", "/tmp/a/working", kPodmanHostAlias, {});
  ASSERT_TRUE(a.ok());
  auto b = uploads.registerSession("tavrel-b", "/tmp/b/working", "::1", {});
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->token, b->token);
  EXPECT_EQ(a->url.rfind("http://host.containers.internal:", 0), 0u) << a->url;
  EXPECT_EQ(b->url.rfind("http://[::1]:", 0), 0u) << b->url;
  // One server: both addresses name the same port.
  auto portOf = [](const std::string& url) {
    auto end = url.find("/project-upload/");
    return url.substr(url.rfind(':', end) + 1, end - url.rfind(':', end) - 1);
  };
  EXPECT_EQ(portOf(a->url), portOf(b->url));
  uploads.unregister(a->token);
}

}  // namespace
}  // namespace tavrel::runner
