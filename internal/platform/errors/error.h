// Error values: immutable, cheap to copy, comparable by identity through any
// number of wrappings. Errors are returned (Result<T>), never thrown.
//
//   const Error& ErrNotFound() { static const Error e = Error::New("not found"); return e; }
//   Result<Record> Load(std::string_view key) {
//     if (!Has(key)) return Fail("load {}: {}", key, ErrNotFound());   // wraps the sentinel
//     return Record{...};
//   }
//   if (auto r = Load(k); !r && Is(r.error(), ErrNotFound())) { ... }   // identity through wrappings
//   LANTORA_ASSIGN_OR_RETURN(Record rec, Load(k));   // passes a failure up unchanged
//   LANTORA_RETURN_IF_ERROR(Store(rec));
//
// A sentinel is always a function returning a reference to a static Error, as
// ErrNotFound above: its identity is made once, on first use, in any order of
// static initialisation.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lantora {

class Error {
 public:
  // A new error with its own identity. Sentinels are made once with New and
  // compared with Is().
  static Error New(std::string text);

  // An error whose text is `text` and which wraps `causes` (their identities
  // stay reachable through Is/As).
  static Error Wrapping(std::string text, std::vector<Error> causes);

  // An error that carries a typed payload, reachable through As<T>().
  template <typename T>
  static Error WithPayload(std::string text, T payload, std::vector<Error> causes = {}) {
    auto impl = std::make_shared<Impl>();
    impl->text = std::move(text);
    impl->payload = std::make_shared<const std::any>(std::move(payload));
    impl->causes = std::move(causes);
    return Error(std::move(impl));
  }

  const std::string& Text() const { return impl_->text; }
  const std::vector<Error>& Causes() const { return impl_->causes; }

  // True when both handles name the same error value (not merely equal text).
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // The payload of this error itself (not of its causes), when it has type T.
  template <typename T>
  const T* Payload() const {
    if (!impl_->payload) return nullptr;
    return std::any_cast<T>(impl_->payload.get());
  }

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const std::any> payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// Result<T> is std::expected<T, Error> that must not be dropped: ignoring a
// failure is a decision, written as (void) with a reason.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

// Is reports whether err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// As returns the first payload of type T found in err's chain (depth first).
template <typename T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Wrap returns "prefix: cause" wrapping cause.
Error Wrap(const Error& cause, std::string_view prefix);

// Join returns an error whose text is the texts of errs separated by line
// feeds and which wraps all of them.
Error Join(std::vector<Error> errs);

namespace detail {
template <typename T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) out.push_back(arg);
}
}  // namespace detail

// Errorf formats like fmt::format; every Error argument is printed as its
// text and becomes a wrapped cause (the %w of the message formats).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// Fail is shorthand for std::unexpected(Errorf(...)).
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Errorf(format, std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected(err); }

}  // namespace lantora

// Returns the failure of the expression (a Result of any type, or a Status) from the
// enclosing function, which returns a Result of any type.
#define LANTORA_RETURN_IF_ERROR(...)                                  \
  do {                                                                \
    if (auto lantora_result_ = (__VA_ARGS__); !lantora_result_) {     \
      return ::std::unexpected(::std::move(lantora_result_).error()); \
    }                                                                 \
  } while (false)

// Declares or assigns lhs from the value of the expression (a Result), or returns its
// failure from the enclosing function.
#define LANTORA_ASSIGN_OR_RETURN(lhs, ...) \
  LANTORA_ASSIGN_OR_RETURN_IMPL_(LANTORA_ERROR_CONCAT_(lantora_result_, __LINE__), lhs, __VA_ARGS__)
#define LANTORA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)           \
  auto tmp = (__VA_ARGS__);                                     \
  if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
  lhs = *::std::move(tmp)
#define LANTORA_ERROR_CONCAT_(a, b) LANTORA_ERROR_CONCAT_INNER_(a, b)
#define LANTORA_ERROR_CONCAT_INNER_(a, b) a##b

namespace lantora {}  // namespace lantora

template <>
struct fmt::formatter<lantora::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const lantora::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
