#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.node_->cause = cause.node_;
  return e;
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const {
  if (!node_ || !node_->cause) return Error();
  return Error(node_->cause);
}

std::vector<Error> Error::joined() const {
  std::vector<Error> out;
  if (node_) {
    for (const auto& j : node_->joined) out.push_back(Error(j));
  }
  return out;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == sentinel.node_.get()) return true;
    for (const auto& j : n->joined) {
      if (Error(j).Is(sentinel)) return true;
    }
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view what) {
  if (!cause) return Error();
  std::string msg(what);
  msg += ": ";
  msg += cause.message();
  return Error::WithCause(std::move(msg), cause);
}

Error Join(const std::vector<Error>& errors) {
  std::vector<std::shared_ptr<const Error::Node>> set;
  std::string msg;
  for (const auto& e : errors) {
    if (!e) continue;
    if (!set.empty()) msg += "\n";
    msg += e.message();
    set.push_back(e.node_);
  }
  if (set.empty()) return Error();
  if (set.size() == 1) return Error(set.front());
  Error out(std::move(msg));
  out.node_->joined = std::move(set);
  return out;
}

Error ErrnoError(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error::WithPayload(text, ErrnoPayload{errnum});
}

Error ErrnoError() { return ErrnoError(errno); }

bool IsErrno(const Error& err, int errnum) {
  const ErrnoPayload* p = err.As<ErrnoPayload>();
  return p != nullptr && p->errnum == errnum;
}

}  // namespace tavrel
