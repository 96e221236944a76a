// Error values: a message with an optional wrapped cause, or several joined errors.
// Errors are returned beside results, never thrown. An empty Error means "no error".
// Fixed errors that callers recognise by identity are made with Error::Sentinel and
// compared with Is(), which also looks through wrapped causes and joined errors.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;

  // A plain error with a message.
  static Error New(std::string message);
  // A fixed error recognised by identity (compare with Is).
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // An error whose message is `message` (already formatted, normally containing the
  // cause's text) and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);
  // Several errors as one; the message is their messages joined by line breaks.
  // Empty errors are dropped; joining nothing gives no error.
  static Error Join(std::vector<Error> errors);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  const std::string& Message() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  // The members of a joined error (empty for any other error).
  const std::vector<Error>& Joined() const;
  // True when this error, a cause in its chain, or a joined member is `target` itself.
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// fmt-formatted error: Errorf("reading {}: {}", path, why).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapped error: the formatted text is the whole message; `cause` stays retrievable.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
