#pragma once
// Reading the value of one HTTP header of an answer as text. Finding the
// header is HttpResponse::values; what a value means is decided here.
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvane {

// Printable ASCII (0x20 to 0x7E) and tabs only: what a header value must be
// before it is believed. An empty value is text.
[[nodiscard]] bool readable_as_text(std::string_view value) noexcept;

// Retry-After in delta seconds: an optional single "+", then decimal digits
// that fit in 64 bits, with spaces and tabs around. HTTP dates and anything
// else give nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;

}  // namespace halvane
