#pragma once
// Reading one field of a JSON object the same way everywhere: an absent or
// null key has no value (the caller keeps its default), a value of another
// type, or an integer that T cannot hold, is an error.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvalis {

namespace detail {

template <class T>
std::string expectedKind() {
  if constexpr (std::same_as<T, std::string>) return "a string";
  else if constexpr (std::same_as<T, bool>) return "a boolean";
  else return "a " + std::to_string(sizeof(T) * 8) + "-bit integer";
}

template <std::integral T, class Json>
std::optional<T> integerOf(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto s = v.template get<std::int64_t>();
    if (std::in_range<T>(s)) return static_cast<T>(s);
  }
  return std::nullopt;
}

}  // namespace detail

// T is std::string, bool or an integer type; obj may be any JSON value (a
// non-object has no fields). The error reads "expected a string, got number"
// and the like: the caller names the field.
template <class T, class Json>
Result<std::optional<T>> readField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::optional<T>{};
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  const Json& v = *it;
  if constexpr (std::same_as<T, std::string>) {
    if (v.is_string()) return std::optional<T>{v.template get<std::string>()};
  } else if constexpr (std::same_as<T, bool>) {
    if (v.is_boolean()) return std::optional<T>{v.template get<bool>()};
  } else {
    static_assert(std::integral<T>, "readField reads strings, booleans and integers");
    if (auto n = detail::integerOf<T>(v)) return std::optional<T>{*n};
  }
  return fail("expected " + detail::expectedKind<T>() + ", got " + v.type_name());
}

}  // namespace orvalis
