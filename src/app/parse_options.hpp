#pragma once
// The options of one command: every option takes exactly one value, the next
// argument, whatever it looks like.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

// The option names one command accepts.
using OptionTable = std::span<const std::string_view>;

// (name, value) pairs in command-line order, at most one per name.
class ParsedOptions {
 public:
  using Pair = std::pair<std::string, std::string>;

  ParsedOptions() = default;
  explicit ParsedOptions(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  // The value given for `name`; empty when the option is absent. An option
  // given with an empty value is present.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  // The value when it is present and not empty; what `serve` and `doctor`
  // take for --seat and --issuer.
  [[nodiscard]] std::optional<std::string_view> find_non_empty(std::string_view name) const;

 private:
  std::vector<Pair> pairs_;
};

// Takes `args` two at a time as name and value. The first fault, scanning
// from the left, is the message: "{name}: not an option here", then
// "{name}: given twice", then "{name}: needs a value", name as typed.
[[nodiscard]] std::expected<ParsedOptions, std::string> parse_options(
    std::span<const std::string> args, OptionTable table);

}  // namespace halvane
