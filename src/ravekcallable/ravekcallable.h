// Ravek's callable functions. Every account and billing operation of Ravek
// is one JSON POST to an HTTPS address from the Kovaro bootstrap, naming a
// callable path:
//
//   {"data": {"path": "<path>", "request": {"body": <body>,
//             "headers": {"authorization": "<ID token>"}}}}
//
// and answered with a result {statusCode, body} or an error {status,
// details: {body}}.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tavrel::ravekcallable {

using HttpDoer = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;

// The most of an answer that is read.
inline constexpr int64_t kMaxAnswerBytes = 64 * 1024;

struct Answer {
  int HTTPStatus = 0;
  int64_t StatusCode = 0;   // the result's status code; 0 without a result
  std::string Body;         // the result body as raw JSON text
  std::string ErrorStatus;  // "UNKNOWN" for an error without a status; "" without an error
  std::string ErrorBody;    // the error's details body as raw JSON text

  // "HTTP <status> <error status>", trimmed.
  std::string Describe() const;
  // HTTP 200, no error status and result status code 200.
  bool Succeeded() const;
};

// Calls the function at `address` with `path`. `authorization` is sent only
// when not empty. The error is set only when the call could not be made or
// its answer not read; any answer that arrived gives no error. An empty
// `client` is HttpDo.
Result<Answer> Do(const Context& ctx, const HttpDoer& client, const std::string& address,
                  const std::string& path, const std::string& authorization, const Json& body);

// The envelope Do sends (keys in ascending order at each level).
Json Envelope(const std::string& path, const std::string& authorization, const Json& body);

// True when both parse, `address` is https with a host and no user
// information, `reference` has the same scheme, and their hosts (ports
// included) are equal byte for byte.
bool OnOrigin(std::string_view address, std::string_view reference);

// Whether `path` is a valid callable path: groups of lower-case letters and
// digits joined by single hyphens.
bool PathPattern(std::string_view path);

}  // namespace tavrel::ravekcallable
