/*
 * Builds and walks chains of immutable error nodes held by shared pointers, where wrapping adds a
 * node that points at its cause.
 */
#include "internal/base/errors/errors.h"

namespace zevra::base::errors {

Error Error::New(std::string message) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  return Error(std::move(d));
}

Error Error::Wrap(std::string message, Error cause) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->cause = std::move(cause.data_);
  return Error(std::move(d));
}

const std::string& Error::message() const {
  static const std::string kNil = "<nil>";
  return data_ ? data_->message : kNil;
}

Error Error::Unwrap() const {
  if (!data_) return Error();
  return Error(data_->cause);
}

bool Is(const Error& err, const Error& target) {
  // SameAs is false for two empty errors, so the loop could not match an empty target; it matches
  // only an empty err.
  if (target.ok()) return err.ok();
  for (Error e = err; !e.ok(); e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace zevra::base::errors
