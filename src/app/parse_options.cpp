/*
 * Reads the arguments as pairs of name and value, and gives a ParsedOptions only when each name is
 * in the table, occurs once and has a value.
 */
#include "app/parse_options.hpp"

#include <algorithm>

namespace halvane {

std::optional<std::string_view> ParsedOptions::find(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    // The view points into pairs_, so it must not outlive this object.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> ParsedOptions::find_non_empty(std::string_view name) const {
  auto value = find(name);
  // An option given as an empty string counts as not given.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::expected<ParsedOptions, std::string> parse_options(std::span<const std::string> args,
                                                        OptionTable table) {
  std::vector<ParsedOptions::Pair> pairs;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (std::ranges::find(table, name) == table.end()) {
      return std::unexpected(name + ": not an option here");
    }
    if (std::ranges::any_of(pairs, [&](const auto& pair) { return pair.first == name; })) {
      return std::unexpected(name + ": given twice");
    }
    // Fires on the last name of an odd count. Otherwise the next argument is taken as the value,
    // even if it looks like an option.
    if (i + 1 == args.size()) return std::unexpected(name + ": needs a value");
    pairs.emplace_back(name, args[i + 1]);
  }
  return ParsedOptions(std::move(pairs));
}

}  // namespace halvane
