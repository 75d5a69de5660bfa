// Lists a projects root many times and reports the time per listing.
//   projects_list_bench generate ROOT N   writes N project folders
//   projects_list_bench list ROOT ROUNDS  times Store::List
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "project/internal.h"
#include "project/store.h"

using namespace tavrel;
using namespace tavrel::project;

namespace {

// Builds each project by hand, folders first and then the record, so that list has saved projects
// with some history to read back.
int generate(const std::string& root, int n) {
  Store store(root);
  for (int i = 0; i < n; ++i) {
    Project p;
    p.ID = newID("proj").value();
    p.Name = "Project " + std::to_string(i);
    p.Origin = "blank";
    p.CapsuleID = "document-tavrel";
    p.CreatedAt = store.Now();
    // The folder is named after the project's ID, so the ID has to be set before this call.
    p = withFolders(JoinPath(root, p.ID), p);
    // Three ended sessions per project give each saved record a list as well as its plain fields.
    for (int s = 0; s < 3; ++s) {
      SessionSummary sess;
      sess.SessionID = "sess_" + std::to_string(s);
      sess.CapsuleID = p.CapsuleID;
      sess.StartedAt = store.Now();
      sess.EndedAt = store.Now();
      sess.Status = "stopped";
      p.Sessions.push_back(sess);
    }
    if (Status st = createDirs(p); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    if (Status st = store.Save(p); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

int list(const std::string& root, int rounds) {
  Store store(root);
  // Starts above any real time so that the first round replaces it.
  double best = 1e300, total = 0;
  size_t count = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto projects = store.List();
    // The clock stops before the result is checked, so only List itself is timed.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!projects.ok()) {
      std::fprintf(stderr, "%s\n", projects.error().message().c_str());
      return 1;
    }
    // The last round's count is the one printed; the rounds themselves do not change the root.
    count = projects->size();
    best = ms < best ? ms : best;
    total += ms;
  }
  std::printf("Store::List: %zu projects, %d rounds, mean %.2f ms, best %.2f ms\n", count, rounds,
              total / rounds, best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "generate") return generate(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "list") return list(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s generate ROOT N | list ROOT ROUNDS\n", argv[0]);
  return 2;
}
