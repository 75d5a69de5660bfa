// Writes a catalog file for tests that run Tavrel itself with the
// host-podman runner: the test capsule (which opens ".odt" files) and
// "exitscapsule", whose app ends at once (their images made ready in
// podman's store first), and, when asked, the apps of the built-in catalog
// and a capsule whose image waits in a registry on loopback for download
// tests.
//
//   tavrel_test_capsule_catalog --out FILE [--with-default] [--registry 127.0.0.1:PORT] [--sample-app]
//
// With --registry the test image is pushed there (plain HTTP) as
// "<registry>/tavrel/test-capsule-download:<digest>"; the capsule
// "downloadcapsule" names that reference and is not in podman's store
// until it is pulled. With --sample-app (which needs --registry) the
// catalog holds instead the development run's "Sample app": the same image
// pushed as "<registry>/tavrel/sample-app:<digest>", beside the built-in
// apps when --with-default is given; a copy an earlier run downloaded stays.
// It names no digest: the pulled image shares its layers with the imported
// one, so podman keeps the import's manifest digest as the image's own.
// Prints the catalog's capsule ids, one a line.
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "catalog/catalog.h"
#include "testing/capsuleimage/capsule_image.h"

using namespace tavrel;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "tavrel_test_capsule_catalog: %s\n", text.c_str());
  return 1;
}

RunOutput podman(std::vector<std::string> args) {
  return RunCommand(Background(), Command{"/usr/bin/podman", std::move(args), {}, {}});
}

bool loopbackHostPort(const std::string& hostPort) {
  return hostPort.rfind("127.", 0) == 0 && hostPort.find(':') != std::string::npos &&
         hostPort.find('/') == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, registry;
  bool withDefault = false;
  bool sample = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--registry" && i + 1 < argc) {
      registry = argv[++i];
    } else if (arg == "--with-default") {
      withDefault = true;
    } else if (arg == "--sample-app") {
      sample = true;
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (out.empty()) return fail("--out FILE is needed");
  if (!registry.empty() && !loopbackHostPort(registry)) return fail("the registry must be 127.x.x.x:PORT");
  if (sample && registry.empty()) return fail("--sample-app needs --registry");
  if (!capsuleimage::PodmanInstalled()) return fail("podman is not installed");

  auto images = capsuleimage::EnsureImages();
  if (!images) return fail(images.error().message());

  // What a catalog file must hold beyond the contract the tests use.
  auto complete = [](catalog::Capsule capsule) {
    capsule.Channel = "stable";
    capsule.Requires.MemoryMB = 512;
    capsule.Requires.DiskMB = 64;
    return capsule;
  };
  catalog::Catalog c;
  if (!sample) {
    // The test capsule opens text documents, so files opened from the
    // desktop reach it.
    catalog::Capsule ready = complete(capsuleimage::TestCapsule(images->ready));
    ready.FileTypes = {".odt"};
    c.Capsules.push_back(ready);
    // An app that ends as soon as it starts, for launches that fail.
    catalog::Capsule exits = complete(capsuleimage::TestCapsule(images->exitsAtOnce, "exitscapsule"));
    exits.DisplayName = "Exits at once";
    c.Capsules.push_back(exits);
  }
  if (!registry.empty()) {
    const std::string digest = images->ready.substr(images->ready.rfind(':') + 1);
    const std::string pushed = registry + (sample ? "/tavrel/sample-app:" : "/tavrel/test-capsule-download:") + digest;
    RunOutput push = podman({"push", "--tls-verify=false", images->ready, pushed});
    if (!push.error.ok()) return fail("push to " + registry + ": " + push.error.message() + "\n" + push.stdErr);
    catalog::Capsule download;
    if (sample) {
      download = complete(capsuleimage::TestCapsule(pushed, "sample-app"));
      download.DisplayName = "Sample app";
      download.TavrelName = "Sample app";
      download.Description = "A small test app that shows the road from download to a saved project.";
    } else {
      // Only the registry holds it, so the page's download has work to do.
      (void)podman({"image", "rm", pushed});
      download = complete(capsuleimage::TestCapsule(pushed, "downloadcapsule"));
      download.DisplayName = "Brannoc Sketch";
    }
    download.DownloadSizeBytes = 12 * 1024 * 1024;
    c.Capsules.push_back(download);
  }
  if (withDefault) {
    for (catalog::Capsule& d : catalog::DefaultCatalog().Capsules) c.Capsules.push_back(std::move(d));
  }
  if (Status valid = c.Validate(); !valid.ok()) return fail("the catalog is not valid: " + valid.error().message());
  if (Status st = WriteFileAtomic(out, DumpJson(catalog::ToJson(c), 2), 0644); !st.ok()) return fail(st.error().message());
  for (const catalog::Capsule& capsule : c.Capsules) std::printf("%s\n", capsule.ID.c_str());
  return 0;
}
