// Binding helpers: an operation is a function of the call's context and its
// positional arguments, each decoded from the JSON array (null is the zero
// value) and the result encoded back. A handler gives a value, a Result
// or a Status (which resolves to null); an error rejects, never together
// with a result.
//
//   bind::Op<std::string, std::string>(ops, "PullCapsule",
//       [svc](const Context& ctx, const std::string& id, const std::string& provider) {
//         return svc->PullCapsule(ctx, id, provider);
//       });
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/operations.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrel::app::bind {

template <typename T>
Status decodeArg(std::string_view op, const Json& args, size_t i, T& out) {
  const Json& v = args[i];
  if (v.is_null()) return OK();
  return DecodeValue(v, out, fmt::format("{} argument {}", op, i + 1));
}

template <typename Tuple, size_t... I>
Status decodeArgs(std::string_view op, const Json& args, Tuple& out, std::index_sequence<I...>) {
  (void)op, (void)args;  // operations without arguments use neither
  Status st = OK();
  ((st = st ? decodeArg(op, args, I, std::get<I>(out)) : st), ...);
  return st;
}

inline Result<Json> encode(Status st) {
  if (!st) return st.error();
  return Json();
}

template <typename T>
Result<Json> encode(Result<T> r) {
  if (!r) return r.error();
  return ToJsonValue(*r);
}

template <typename T>
Result<Json> encode(const T& v) {
  return ToJsonValue(v);
}

// Binds `name` to `f(ctx, A...)`.
template <typename... A, typename F>
void Op(Operations& ops, std::string name, F f) {
  ops.Add(name, [name, f = std::move(f)](const Context& ctx, const Json& args) -> Result<Json> {
    if (args.size() != sizeof...(A)) {
      return Errorf("{} takes {} argument{}, not {}", name, sizeof...(A), sizeof...(A) == 1 ? "" : "s",
                    args.size());
    }
    std::tuple<std::remove_cvref_t<A>...> values;
    TAVREL_TRY(decodeArgs(name, args, values, std::index_sequence_for<A...>{}));
    auto run = [&](auto&... v) { return f(ctx, v...); };
    if constexpr (std::is_void_v<decltype(std::apply(run, values))>) {
      std::apply(run, values);
      return Json();
    } else {
      return encode(std::apply(run, values));
    }
  });
}

// The last element of a path, "/" separated (and "\\" too when
// `backslashes`): the default name of a save dialog.
std::string LastElement(std::string path, bool backslashes);

// Binds each name to the error "<name> is not available in this build
// yet": the operation exists but what it forwards to does not.
void Unavailable(Operations& ops, std::initializer_list<std::string_view> names);

}  // namespace tavrel::app::bind
