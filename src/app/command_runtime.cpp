#include "app/command_runtime.hpp"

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
  streams.err.line(**ran);
  return ExitStatus::kSuccess;
}

}  // namespace halvane
