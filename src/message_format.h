// Building the text of log lines and messages.
//
// format() fills a pattern's placeholders in order: "{}" takes a value in
// its plain form (numbers in decimal, text as it is), "{:x}" a number in
// lower-case hexadecimal and "{:0Nx}" the same zero-padded to N digits. A
// record's debug form is produced by its own function and passed as text.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

namespace detail {

// One argument, type-erased so that format() itself is not a template per
// call shape beyond this thin front.
struct FormatArg {
  enum class Kind { Signed, Unsigned, Text } kind;
  std::int64_t s = 0;
  std::uint64_t u = 0;
  std::string_view text;
};

template <class T>
FormatArg make_format_arg(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return {FormatArg::Kind::Text, 0, 0, value ? "true" : "false"};
  } else if constexpr (std::signed_integral<T>) {
    return {FormatArg::Kind::Signed, static_cast<std::int64_t>(value), 0, {}};
  } else if constexpr (std::unsigned_integral<T>) {
    return {FormatArg::Kind::Unsigned, 0, static_cast<std::uint64_t>(value), {}};
  } else {
    return {FormatArg::Kind::Text, 0, 0, std::string_view(value)};
  }
}

std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t count);

}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::format_args(pattern, nullptr, 0);
  } else {
    const detail::FormatArg list[] = {detail::make_format_arg(args)...};
    return detail::format_args(pattern, list, sizeof...(Args));
  }
}

// An address as "0x" followed by lower-case hexadecimal, no padding ("0x0"
// for null).
std::string address_text(const void* pointer);

}  // namespace velmora
