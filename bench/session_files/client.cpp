// One upload or download through the session client:
//   session_files_client upload <base url> <local file> <workspace folder>
//   session_files_client download <base url> <project path> <local target>
#include <cstdio>
#include <string>

#include "session/files.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: session_files_client upload|download <base url> <a> <b>\n");
    return 2;
  }
  const std::string op = argv[1];
  const std::string files = std::string(argv[2]) + "/agent/files";
  const session::Client client{std::chrono::seconds(600)};
  const std::string token = "tv_00000000000000000000000000000000";
  Result<session::FileTransfer> got =
      op == "upload" ? session::UploadFile(Background(), client, files, token, argv[3], argv[4], "replace")
                     : session::DownloadFile(Background(), client, files, token, argv[3], argv[4]);
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 1;
  }
  std::printf("%s %lld bytes\n", op.c_str(), static_cast<long long>(got->Size));
  return got->OK ? 0 : 1;
}
