#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vellix {

// An error value in the style used throughout the library: a default-constructed
// Error means success; a set one carries a message whose parts nest context before
// cause ("Get https://x/: dial tcp 1.2.3.4:443: connect: connection refused").
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& message() const noexcept { return message_; }

  // Puts `context`, a colon and a blank in front of the message. Wrapping success
  // stays success.
  Error wrap(std::string_view context) const {
    if (!failed_) return *this;
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(std::move(m));
  }

 private:
  std::string message_;
  bool failed_ = false;
};

// A value together with the error of the operation that produced it; `value` is
// meaningful only when `err` is not set. Returns read `return value;` or `return err;`.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
};

}  // namespace vellix
