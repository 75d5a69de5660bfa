// A streaming reader of multipart/form-data bodies: bytes go in as they
// arrive, parts come out through callbacks, nothing is held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_headers.h"

namespace tavrel::fakecapsule {

// The boundary of a "multipart/form-data; boundary=..." type, or "".
std::string MultipartBoundary(std::string_view contentType);

// A parameter of a header value such as `form-data; name="file"`.
std::string HeaderParam(std::string_view value, std::string_view param);

class MultipartReader {
 public:
  struct Callbacks {
    std::function<Status(const HttpHeaders& headers)> begin;
    std::function<Status(std::string_view data)> data;
    std::function<Status()> end;
  };
  MultipartReader(std::string boundary, Callbacks cb);

  Status Feed(std::string_view chunk);
  // After the last chunk: an error when the closing boundary never came.
  Status Finish();

 private:
  enum class State { Preamble, Headers, Data, AfterBoundary, Done };
  Status step(bool& progressed);

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::Preamble;
  std::string buf_;
};

}  // namespace tavrel::fakecapsule
