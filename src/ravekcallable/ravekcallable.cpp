/*
 * Posts one callable request and reduces the reply to an Answer, where a bad HTTP status or an
 * unreadable body is data for the caller, not an error. Do builds the payload with Envelope, sends
 * it and copies out the members that have the expected type; the rest keep their defaults, which
 * Succeeded and Describe then read. OnOrigin and PathPattern are separate checks that Do does not
 * run.
 */
#include "ravekcallable/ravekcallable.h"

#include <re2/re2.h>

#include "base/text.h"
#include "base/url.h"

namespace tavrel::ravekcallable {

namespace {

const RE2& pathPattern() {
  static const RE2 pattern("^[a-z0-9]+(-[a-z0-9]+)*$");
  return pattern;
}

// The raw JSON text of a member, or "" when absent.
std::string rawMember(const Json& obj, std::string_view key) {
  const Json* m = FindMember(obj, key);
  if (m == nullptr) return "";
  // A string member keeps its quotes and a null member gives "null", so "" always means absent.
  return DumpJson(*m);
}

}  // namespace

// Without an error status the joined text ends in a space, which the trim removes: 502 and "" give
// "HTTP 502".
std::string Answer::Describe() const {
  return TrimSpace("HTTP " + std::to_string(HTTPStatus) + " " + ErrorStatus);
}

// All three tests are needed, as a refusal can arrive as HTTP 200 with a result status of 403.
bool Answer::Succeeded() const { return HTTPStatus == 200 && ErrorStatus.empty() && StatusCode == 200; }

Json Envelope(const std::string& path, const std::string& authorization, const Json& body) {
  Json headers = Json::object();
  if (!authorization.empty()) headers["authorization"] = authorization;
  Json request = Json::object();
  request["body"] = body;
  request["headers"] = std::move(headers);
  Json data = Json::object();
  data["path"] = path;
  data["request"] = std::move(request);
  Json envelope = Json::object();
  envelope["data"] = std::move(data);
  return envelope;
}

Result<Answer> Do(const Context& ctx, const HttpDoer& client, const std::string& address,
                  const std::string& path, const std::string& authorization, const Json& body) {
  std::string encoded;
  try {
    encoded = DumpJson(Envelope(path, authorization, body));
  } catch (const std::exception& e) {
    return Errorf("encode Ravek's {} call: {}", path, e.what());
  }
  // Parsed only to reject a bad address before sending; the request carries the original string.
  if (auto parsed = url::Parse(address); !parsed) {
    return Wrapf(parsed.error(), "build Ravek's {} call", path);
  }
  HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(encoded);
  req.max_body_bytes = kMaxAnswerBytes;
  req.allow_truncated_body = true;
  Result<HttpResponse> res = client ? client(ctx, req) : HttpDo(ctx, req);
  if (!res) return Wrapf(res.error(), "call Ravek's {}", path);

  Answer answer;
  answer.HTTPStatus = res->status;
  Result<Json> doc = ParseJson(res->body);
  // HTML, cut JSON or a JSON array ends here with only HTTPStatus set.
  if (!doc || !doc->is_object()) return answer;
  if (const Json* result = FindMember(*doc, "result"); result != nullptr && result->is_object()) {
    // A statusCode of "200" as a string is ignored, so StatusCode stays 0 and Succeeded is false.
    if (const Json* code = FindMember(*result, "statusCode"); code != nullptr && code->is_number_integer()) {
      answer.StatusCode = code->get<int64_t>();
    }
    answer.Body = rawMember(*result, "body");
  }
  if (const Json* error = FindMember(*doc, "error"); error != nullptr && !error->is_null()) {
    // Set first so that every non-null error, even {} or a plain string, leaves ErrorStatus
    // non-empty.
    answer.ErrorStatus = "UNKNOWN";
    if (error->is_object()) {
      if (const Json* status = FindMember(*error, "status"); status != nullptr && status->is_string() &&
                                                              !status->get<std::string>().empty()) {
        answer.ErrorStatus = status->get<std::string>();
      }
      if (const Json* details = FindMember(*error, "details"); details != nullptr && details->is_object()) {
        answer.ErrorBody = rawMember(*details, "body");
      }
    }
  }
  return answer;
}

bool OnOrigin(std::string_view address, std::string_view reference) {
  Result<url::Url> a = url::Parse(address);
  Result<url::Url> r = url::Parse(reference);
  if (!a || !r) return false;
  if (a->scheme != "https" || a->hostname.empty() || a->hasUserInfo) return false;
  if (r->scheme != a->scheme) return false;
  return a->Host() == r->Host();
}

bool PathPattern(std::string_view path) {
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), pathPattern());
}

}  // namespace tavrel::ravekcallable
