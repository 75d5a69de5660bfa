// One app opened and closed through the service on the host-podman runner,
// with the test capsule image under the machine's real podman.
#include <gtest/gtest.h>

#include "base/process.h"
#include "service/service.h"
#include "service/engine_test_support.h"

namespace tavrel::service {
namespace {

std::string recordedStatus(const project::Project& p, const std::string& sessionID) {
  for (const project::SessionSummary& s : p.Sessions) {
    if (s.SessionID == sessionID) return s.Status;
  }
  return "";
}

TEST(HostPodmanLaunch, OpensAndClosesAnAppOnTheEngine) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  ServiceEnv env;
  auto svc = New();
  auto p = engineProject(*svc, "Engine");
  ASSERT_TRUE(p) << p.error().message();

  StartSessionRequest req;
  req.ProjectID = p->ID;
  req.Provider = "host-podman";
  auto h = svc->StartSession(Background(), req);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Provider, "host-podman");
  EXPECT_EQ(recordedStatus(*svc->GetProject(p->ID), h->SessionID), "running");
  ASSERT_EQ(svc->ListSessions().size(), 1u);

  Status stopped = svc->StopSession(Background(), h->SessionID);
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(svc->ListSessions().empty());
  EXPECT_EQ(recordedStatus(*svc->GetProject(p->ID), h->SessionID), "stopped");

  // Nothing of the session is left on the engine.
  Command ps;
  ps.program = "podman";
  ps.args = {"ps", "-a", "--format", "{{.Names}}"};
  RunOutput out = RunCommand(Background(), ps);
  EXPECT_EQ(out.stdOut.find(h->SessionID), std::string::npos) << out.stdOut;
}

}  // namespace
}  // namespace tavrel::service
