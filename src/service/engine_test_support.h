// What the tests on the machine's real podman share: the test capsule as
// the service's whole catalog and a project of it.
#pragma once

#include <string>

#include "service/service.h"
#include "service/service_test_support.h"
#include "testing/capsuleimage/capsule_image.h"

namespace tavrel::service {

// Builds the test capsule's images when they are missing, makes the ready
// one the service's only app and creates a project of it.
inline Result<project::Project> engineProject(Service& svc, const std::string& name) {
  TAVREL_ASSIGN_OR_RETURN(const capsuleimage::Images images, capsuleimage::EnsureImages());
  catalog::Catalog c;
  c.Capsules = {capsuleimage::TestCapsule(images.ready)};
  ServicePeer::setCatalog(svc, c);
  return svc.CreateProject(Background(), {.Name = name, .CapsuleID = c.Capsules[0].ID});
}

// Opens the project's app on the host-podman runner.
inline Result<session::Handle> startOnHostPodman(Service& svc, const std::string& projectID) {
  StartSessionRequest req;
  req.ProjectID = projectID;
  req.Provider = "host-podman";
  return svc.StartSession(Background(), req);
}

}  // namespace tavrel::service
