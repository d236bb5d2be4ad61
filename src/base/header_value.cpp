/*
 * Checks and parses header text without exceptions or allocation; input that does not fit comes
 * back as false or nothing.
 */
#include "base/header_value.hpp"

#include <algorithm>
#include <charconv>

namespace halvane {
namespace {

std::string_view trim_spaces_and_tabs(std::string_view text) noexcept {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool readable_as_text(std::string_view value) noexcept {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept {
  std::string_view digits = trim_spaces_and_tabs(value);
  // std::from_chars takes no plus sign, so one is dropped here; a second one, as in "++5", then
  // fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // After the digit check only overflow can still fail: 18446744073709551616 is one past the
  // largest value and gives nothing.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

}  // namespace halvane
