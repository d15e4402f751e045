#pragma once
// What a function that can fail returns: its value, or the text that says
// why not, worded to be logged or replied as it stands. Functions whose
// failure needs no reason return std::optional instead; none takes an error
// out-parameter.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvalis {

// The failing side of a Result, so that a Result<std::string> can still tell
// a value from an error.
struct Error {
  std::string text;
  // What kind of failure, for callers that answer kinds differently (the
  // web client's web::Failure); 0 where the layer names none.
  int kind = 0;
};

[[nodiscard]] inline Error fail(std::string text) { return Error{std::move(text)}; }
[[nodiscard]] inline Error fail(std::string text, int kind) { return Error{std::move(text), kind}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only on failure.
  [[nodiscard]] const std::string& error() const { return std::get<1>(v_).text; }
  [[nodiscard]] int kind() const { return std::get<1>(v_).kind; }
  // The failure whole, to pass it on with its kind.
  [[nodiscard]] const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For an action that gives back nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}

  [[nodiscard]] bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const std::string& error() const { return error_->text; }
  [[nodiscard]] int kind() const { return error_->kind; }
  [[nodiscard]] const Error& failure() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace orvalis
