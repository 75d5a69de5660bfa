/*
 * Asks the Worker for notices and turns its answer into a short list that keeps fixed rules. Check
 * builds the address, fetch gets the body within a size limit, and decode reads it, passing each
 * element through readNotice and readAction. A failure of the request, the JSON or the schema ends
 * the whole call with an error, while a bad element costs only itself and a bad action only the
 * action. No state is kept between calls.
 */
#include "notices/notices.h"

#include <cstdint>

#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "notices/internal.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::notices {

namespace {

constexpr std::string_view kSchema = "tavrel.notices";
constexpr int64_t kSchemaVersion = 1;

// The Worker's answer. Other keys are ignored.
struct response {
  std::string schema;
  int64_t schemaVersion = 0;
  std::vector<Json> notices;
};

TAVREL_JSON_READER(response,
    f("schema", r.schema)("schemaVersion", r.schemaVersion)("notices", r.notices))

// One element of the answer's list before its rules are applied.
struct rawNotice {
  std::string id;
  std::string level;
  std::string title;
  std::string message;
  Json action;  // null when absent
};

TAVREL_JSON_READER(rawNotice,
    f("id", r.id)("level", r.level)("title", r.title)("message", r.message)("action", r.action))

struct rawAction {
  std::string kind;
  std::string label;
  std::string url;
};

TAVREL_JSON_READER(rawAction, f("kind", r.kind)("label", r.label)("url", r.url))

// The body of the notices route, read through its size limit.
Result<std::string> fetch(const Context& ctx, const HttpDoer& client, const std::string& address) {
  HttpRequest req;
  req.method = "GET";
  req.url = address;
  // A redirect is not followed, so its status fails the check for 200 below.
  req.follow_redirects = false;
  // One byte past the limit tells an overlong body from one of exactly the
  // limit.
  req.max_body_bytes = releasecatalog::kNoticesMaxBytes + 1;
  // An overlong body then comes back marked as cut, and the size check at the end can give it an
  // error of its own.
  req.allow_truncated_body = true;
  // A failure once the head is in is a failure to read the body.
  int headStatus = 0;
  // Notes the status as soon as the head arrives, since a later failure leaves no response to take
  // it from. 0 means that no head came.
  req.on_head = [&headStatus](const HttpResponse& head) -> Status {
    headStatus = head.status;
    return OK();
  };

  Result<HttpResponse> res = [&]() -> Result<HttpResponse> {
    // A caller's client gets the request without a time limit set here; only the request sent
    // directly gets the default one.
    if (client) return client(ctx, req);
    HttpRequest own = req;
    own.timeout = kDefaultTimeout;
    return HttpDo(ctx, own);
  }();
  if (!res.ok()) {
    // A status other than 200 explains more than the broken body that followed it, so it is
    // reported instead.
    if (headStatus != 0 && headStatus != 200) {
      return Errorf("ask Tavrel's server for notices: the Worker answered HTTP {}", headStatus);
    }
    if (headStatus == 200) return Wrap(res.error(), "read the notices");
    return Wrap(res.error(), "ask Tavrel's server for notices");
  }
  if (res->status != 200) {
    return Errorf("ask Tavrel's server for notices: the Worker answered HTTP {}", res->status);
  }
  // The size is compared as well, so the limit does not depend on a client marking the body as
  // cut.
  if (res->body_truncated || static_cast<int64_t>(res->body.size()) > releasecatalog::kNoticesMaxBytes) {
    return Error("the notices response is too large");
  }
  return std::move(res->body);
}

}  // namespace

namespace internal {

// Counts characters, not bytes. The second trim is for a cut that lands just after a space: "ab
// cd" cut to 3 is "ab ", which becomes "ab".
std::string clip(std::string_view text, size_t count) {
  std::string trimmed = TrimSpace(text);
  if (RuneCount(trimmed) <= count) return trimmed;
  return TrimSpace(CutRunes(trimmed, count));
}

// An unknown level becomes "info" instead of costing the user the notice.
std::string readLevel(std::string_view level) {
  if (level == kLevelInfo || level == kLevelWarning || level == kLevelBlocking) return std::string(level);
  return std::string(kLevelInfo);
}

// None here does not drop the notice: readNotice keeps it without an action. The label is checked
// after clipping, so one made of spaces counts as empty.
std::optional<Action> readAction(const Json* raw) {
  if (raw == nullptr) return std::nullopt;
  rawAction a;
  if (!FromJson(*raw, a).ok()) return std::nullopt;
  std::string label = clip(a.label, kLabelMaxChars);
  if (label.empty()) return std::nullopt;
  if (a.kind == kActionLink && BrannocLink(a.url)) {
    return Action{std::string(kActionLink), std::move(label), std::move(a.url)};
  }
  // Whatever URL came with an update is discarded.
  if (a.kind == kActionUpdate) return Action{std::string(kActionUpdate), std::move(label), ""};
  return std::nullopt;
}

std::optional<Notice> readNotice(const Json& raw) {
  rawNotice r;
  if (!raw.is_object() || !FromJson(raw, r).ok()) return std::nullopt;
  Notice n;
  n.ID = TrimSpace(r.id);
  n.Level = readLevel(r.level);
  n.Title = clip(r.title, kTitleMaxChars);
  n.Message = clip(r.message, kMessageMaxChars);
  n.Action = readAction(FindMember(raw, "action"));
  // Tested after trimming, so a title of nothing but spaces drops the notice too.
  if (n.ID.empty() || n.Title.empty() || n.Message.empty()) return std::nullopt;
  return n;
}

Result<std::vector<Notice>> decode(std::string_view body) {
  Result<Json> parsed = ParseJson(body);
  if (!parsed.ok()) return Wrap(parsed.error(), "decode the notices");
  response r;
  if (Status s = FromJson(*parsed, r); !s.ok()) return Wrap(s.error(), "decode the notices");
  // The version must match exactly; a newer one is refused, not read in part.
  if (r.schema != kSchema || r.schemaVersion != kSchemaVersion) {
    return Errorf("the notices are {} version {}, which this Tavrel does not read", r.schema, r.schemaVersion);
  }
  std::vector<Notice> out;
  for (const Json& raw : r.notices) {
    // The limit counts notices kept, not elements read: five bad elements followed by five good
    // ones still give five notices.
    if (out.size() == kMaxNotices) break;
    if (std::optional<Notice> n = readNotice(raw)) out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace internal

TAVREL_JSON_WRITER(Action,
    f("kind", r.Kind, JsonAlways)("label", r.Label, JsonAlways)("url", r.URL))

TAVREL_JSON_WRITER(Notice,
    f(JsonAlways)("id", r.ID)("level", r.Level)("title", r.Title)("message", r.Message)
     (JsonOmitEmpty)("action", r.Action))

bool BrannocLink(std::string_view address) {
  Result<url::Url> u = url::Parse(TrimSpace(address));
  if (!u.ok()) return false;
  // The parser gives the scheme in lower case.
  if (u->scheme != "https" || u->hasUserInfo || !u->port.empty()) return false;
  const std::string host = ToLowerASCII(u->hostname);
  for (std::string_view domain : internal::kLinkDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && HasSuffix(host, domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::vector<Notice>> Check(const Context& ctx, const HttpDoer& client, std::string_view workerURL,
                                  std::string_view version, std::string_view os, std::string_view arch) {
  // Leaves before the address is parsed, so a blank URL is an empty list and not an error.
  if (TrimSpace(workerURL).empty()) return std::vector<Notice>{};
  TAVREL_ASSIGN_OR_RETURN(url::Url origin, releasecatalog::WorkerOrigin(workerURL));
  url::Values query;
  // System and architecture travel as one value, such as "windows-amd64".
  query["platform"] = {std::string(os) + "-" + std::string(arch)};
  query["version"] = {std::string(version)};
  const std::string address =
      releasecatalog::OriginEndpoint(origin, releasecatalog::kNoticesRoute) + "?" + url::EncodeQuery(query);
  TAVREL_ASSIGN_OR_RETURN(std::string body, fetch(ctx, client, address));
  return internal::decode(body);
}

}  // namespace tavrel::notices
