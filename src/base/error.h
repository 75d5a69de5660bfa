// Errors and results.
//
// An Error is an immutable chain: a message, an optional cause, and an
// optional typed payload. Each layer prefixes the action that failed:
//
//   return Wrap(err, "read the image's manifest");
//   // "read the image's manifest: <cause's message>"
//
// Sentinels are Error values defined once (usually as a function returning a
// static const Error&) and recognised with Is(), by identity anywhere in the
// chain. Typed payloads are found with As<T>().
//
// Result<T> holds a value or an Error; Status is Result<void>.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tavrel {

class Error {
 public:
  // An empty Error means "no error"; it is false in a boolean context.
  Error() = default;
  explicit Error(std::string message);

  // A new error whose text is exactly `message` and whose cause is `cause`.
  static Error WithCause(std::string message, const Error& cause);

  // A new error carrying a typed payload. As<T>() finds it through any
  // wrapping.
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error& cause = Error()) {
    Error e = WithCause(std::move(message), cause);
    e.node_->payload = std::make_shared<T>(std::move(payload));
    e.node_->payloadType = &typeid(T);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, the causes' texts included.
  const std::string& message() const;
  // The cause, or an empty Error.
  Error cause() const;

  // Errors joined by Join() (empty for other errors).
  std::vector<Error> joined() const;

  // True when `sentinel` is this error or any error in its chain (or among
  // joined errors). Compared by identity, never by text.
  bool Is(const Error& sentinel) const;

  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payloadType != nullptr && *n->payloadType == typeid(T)) {
        return static_cast<const T*>(n->payload.get());
      }
      for (const auto& j : n->joined) {
        if (const T* found = Error(j).As<T>()) return found;
      }
    }
    return nullptr;
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
    std::vector<std::shared_ptr<const Node>> joined;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  explicit Error(std::shared_ptr<const Node> n) : node_(std::const_pointer_cast<Node>(std::move(n))) {}
  friend Error Join(const std::vector<Error>& errors);

  std::shared_ptr<Node> node_;
};

// "<what>: <cause>". An empty cause gives an empty Error.
Error Wrap(const Error& cause, std::string_view what);

// A new error from a fmt format string: Errorf("open {}", path).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "open {}", path) gives "open <path>: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// The errors that are set, one message a line; empty when none is set; the
// one error itself when only one is set. Is/As look through every member.
Error Join(const std::vector<Error>& errors);

inline bool Is(const Error& err, const Error& sentinel) { return err.Is(sentinel); }
template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// An error from errno (or the given error number): the system's text, for
// example "No such file or directory". Sentinel-free; callers wrap it.
Error ErrnoError(int errnum);
Error ErrnoError();
// True when the chain holds an errno error with this number.
bool IsErrno(const Error& err, int errnum);

struct ErrnoPayload {
  int errnum = 0;
};

// Result<T>: a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), has_(true) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {           // NOLINT
    assert(error_ && "a Result must not be built from an empty Error");
    if (!error_) error_ = Error("unknown error");
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : value_(std::forward<U>(value)), has_(true) {}  // NOLINT

  bool ok() const { return has_; }
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }

  T& value() & {
    assert(has_);
    return value_;
  }
  const T& value() const& {
    assert(has_);
    return value_;
  }
  T&& value() && {
    assert(has_);
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return error_; }
  T value_or(T fallback) const& { return has_ ? value_ : std::move(fallback); }

 private:
  T value_{};
  Error error_;
  bool has_ = false;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: an empty Error is success

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

using Status = Result<void>;

inline Status OK() { return Status(); }

namespace internal {
inline const Error& ErrorOf(const Error& e) { return e; }
template <typename T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <typename T>
bool Failed(const Result<T>& r) {
  return !r.ok();
}
}  // namespace internal

}  // namespace tavrel

#define TAVREL_CONCAT_INNER(a, b) a##b
#define TAVREL_CONCAT(a, b) TAVREL_CONCAT_INNER(a, b)

// TAVREL_TRY(expr): returns the error of a failed Status, Result or Error.
#define TAVREL_TRY(expr)                                              \
  do {                                                                \
    auto&& _tavrel_try_value = (expr);                                \
    if (::tavrel::internal::Failed(_tavrel_try_value)) {              \
      return ::tavrel::internal::ErrorOf(_tavrel_try_value);          \
    }                                                                 \
  } while (0)

// TAVREL_ASSIGN_OR_RETURN(lhs, expr): lhs = value of expr, or return its
// error. `lhs` may declare a variable: TAVREL_ASSIGN_OR_RETURN(auto x, f()).
#define TAVREL_ASSIGN_OR_RETURN(lhs, expr) \
  TAVREL_ASSIGN_OR_RETURN_IMPL(TAVREL_CONCAT(_tavrel_result_, __LINE__), lhs, expr)
#define TAVREL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()
