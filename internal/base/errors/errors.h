// Errors as values. An Error is either empty (no failure) or carries a
// message, an optional wrapped cause, an identity that sentinels compare by,
// and an optional typed payload. Result<T> holds a value or an Error.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zevra::base::errors {

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A fresh error with its own identity, like Go's errors.New. Sentinels are
  // made once and compared with Is.
  static Error New(std::string message);
  // An error whose text is message and whose cause is cause (the %w form).
  static Error Wrap(std::string message, Error cause);
  // An error carrying a typed payload, found again with As<T>.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = Error());

  bool ok() const { return data_ == nullptr; }

  // The whole text, "<nil>" for the empty error.
  const std::string& message() const;
  // Same as message(), Go's name.
  const std::string& Error_() const { return message(); }
  Error Unwrap() const;

  // Identity: two errors are the same when one was copied from the other.
  bool SameAs(const Error& other) const { return data_ && data_ == other.data_; }

  template <class T>
  const T* Payload() const;  // outermost only

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// True when err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// The first payload of type T along the chain of err, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; !e.ok(); e = e.Unwrap()) {
    if (const T* p = e.Payload<T>()) return p;
  }
  return nullptr;
}

// The payload of type T of err itself, not of an error it wraps.
template <class T>
const T* AsOuter(const Error& err) {
  return err.Payload<T>();
}

template <class T>
Error Error::WithPayload(std::string message, T payload, Error cause) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->cause = cause.data_;
  d->payload = std::move(payload);
  return Error(std::move(d));
}

template <class T>
const T* Error::Payload() const {
  if (!data_) return nullptr;
  return std::any_cast<T>(&data_->payload);
}

// Shorthand for Error::New.
inline Error New(std::string message) { return Error::New(std::move(message)); }

// A value of type T or an Error. An empty Error given as the failure becomes
// an internal error, so a Result never claims success without a value.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT
  Result(Error e)  // NOLINT
      : v_(std::in_place_index<1>, !e.ok() ? std::move(e) : Error::New("internal: empty error as failure")) {}

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; the empty Error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zevra::base::errors

// Propagation helpers.
#define ZEVRA_CONCAT_INNER_(a, b) a##b
#define ZEVRA_CONCAT_(a, b) ZEVRA_CONCAT_INNER_(a, b)

// Returns the error of expr (an Error) from the calling function when set.
#define ZEVRA_RETURN_IF_ERROR(expr)                                  \
  do {                                                               \
    if (::zevra::base::errors::Error zevra_err_ = (expr); !zevra_err_.ok()) return zevra_err_; \
  } while (0)

// Evaluates expr (a Result<T>); returns its error, or moves its value into lhs.
#define ZEVRA_ASSIGN_OR_RETURN(lhs, expr) \
  ZEVRA_ASSIGN_OR_RETURN_IMPL_(ZEVRA_CONCAT_(zevra_res_, __LINE__), lhs, expr)
#define ZEVRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()
