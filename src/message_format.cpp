#include "message_format.h"

#include <cstdio>

namespace velmora {

namespace detail {

namespace {

void append_hex(std::string& out, std::uint64_t value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*llx", width, static_cast<unsigned long long>(value));
  out += buffer;
}

void append_plain(std::string& out, const FormatArg& arg) {
  switch (arg.kind) {
    case FormatArg::Kind::Signed: out += std::to_string(arg.s); break;
    case FormatArg::Kind::Unsigned: out += std::to_string(arg.u); break;
    case FormatArg::Kind::Text: out += arg.text; break;
  }
}

// Hexadecimal of a number argument; a signed one prints its two's
// complement bits, as wide as a 64-bit value.
void append_hex_arg(std::string& out, const FormatArg& arg, int width) {
  if (arg.kind == FormatArg::Kind::Text) {
    out += arg.text;
    return;
  }
  append_hex(out, arg.kind == FormatArg::Kind::Signed ? static_cast<std::uint64_t>(arg.s) : arg.u, width);
}

// Width of a "{:0Nx}" or "{:x}" placeholder (the text between "{:" and "}"),
// or -1 when the placeholder is neither.
int hex_width(std::string_view spec) {
  if (spec.empty() || spec.back() != 'x') return -1;
  spec.remove_suffix(1);
  if (spec.empty()) return 0;
  if (spec.front() != '0') return -1;
  int width = 0;
  for (char c : spec.substr(1)) {
    if (c < '0' || c > '9' || width > 30) return -1;
    width = width * 10 + (c - '0');
  }
  return width;
}

}  // namespace

std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 16 * count);
  std::size_t next = 0;
  while (!pattern.empty()) {
    std::size_t open = pattern.find('{');
    out += pattern.substr(0, open);
    if (open == std::string_view::npos) break;
    pattern.remove_prefix(open);
    // A brace that starts no placeholder, or one without an argument left,
    // is ordinary text.
    int width = -2;
    std::size_t length = 0;
    if (pattern.starts_with("{}")) {
      width = -1;
      length = 2;
    } else if (pattern.starts_with("{:")) {
      std::size_t close = pattern.find('}');
      if (close != std::string_view::npos) {
        width = hex_width(pattern.substr(2, close - 2));
        if (width < 0) width = -2;
        length = close + 1;
      }
    }
    if (width == -2 || next >= count) {
      out += '{';
      pattern.remove_prefix(1);
      continue;
    }
    if (width == -1) {
      append_plain(out, args[next++]);
    } else {
      append_hex_arg(out, args[next++], width);
    }
    pattern.remove_prefix(length);
  }
  return out;
}

}  // namespace detail

std::string address_text(const void* pointer) {
  return format("0x{:x}", reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace velmora
