#include "app/command_runtime.hpp"

#include "base/json_text.hpp"

namespace halvane {

std::expected<void, std::string> check_store_usable(SignInStore& store) {
  auto read = store.read();
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

CommandOutcome report_outcome(
    std::expected<std::expected<std::string, std::string>, std::string> ran,
    const Streams& streams) {
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  // Success lines name the account and seat as the services gave them.
  streams.err.line(escape_control_characters(**ran));
  return ExitStatus::kSuccess;
}

}  // namespace halvane
