#include "base/http_headers.h"

#include <boost/beast/http/status.hpp>

#include "base/text.h"

namespace tavrel {

const Error& ErrBodyTooLarge() {
  static const Error e("body is larger than the limit");
  return e;
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  bool placed = false;
  std::vector<Field> out;
  out.reserve(fields_.size() + 1);
  for (auto& f : fields_) {
    if (!EqualFold(f.first, name)) {
      out.push_back(std::move(f));
    } else if (!placed) {
      out.emplace_back(name, value);
      placed = true;
    }
  }
  if (!placed) out.emplace_back(std::move(name), std::move(value));
  fields_ = std::move(out);
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool ValidHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view HttpStatusText(int status) {
  if (status < 100 || status > 999) return "";
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return "";
  return {text.data(), text.size()};
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  for (const auto& part : Split(value, ",")) {
    if (EqualFold(TrimSpace(part), token)) return true;
  }
  return false;
}

HttpHeaders WithoutHopByHop(const HttpHeaders& headers) {
  static constexpr std::string_view kHopByHop[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  std::vector<std::string> named;
  for (const std::string& v : headers.Values("Connection")) {
    for (const std::string& token : Split(v, ",")) {
      std::string t = TrimSpace(token);
      if (!t.empty()) named.push_back(t);
    }
  }
  HttpHeaders out;
  for (const auto& [name, value] : headers) {
    bool drop = false;
    for (std::string_view n : kHopByHop) drop = drop || EqualFold(n, name);
    for (const std::string& n : named) drop = drop || EqualFold(n, name);
    if (!drop) out.Add(name, value);
  }
  return out;
}

}  // namespace tavrel
