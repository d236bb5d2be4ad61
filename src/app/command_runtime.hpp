#pragma once
// What every command that does network or store work shares: a runtime built
// for the command alone, and the check that the credential store is usable.
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "app/commands.hpp"
#include "platform/runtime.hpp"
#include "platform/sign_in_store.hpp"

namespace halvane {

// Builds the command's runtime and drives `flow(runtime)` on it to its end; a
// runtime that cannot be built fails with the system's text.
template <typename Flow, typename T = typename std::invoke_result_t<Flow&, Runtime&>::value_type>
[[nodiscard]] std::expected<T, std::string> with_runtime(Flow flow) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return runtime->run(flow(*runtime));
}

// One read whose content is ignored: whether the store can be used at all.
// Blocking.
[[nodiscard]] std::expected<void, std::string> check_store_usable(SignInStore& store);

// A flow's outcome as the command's: the line it gave goes to `streams.err`.
[[nodiscard]] CommandOutcome report_outcome(
    std::expected<std::expected<std::string, std::string>, std::string> ran,
    const Streams& streams);

}  // namespace halvane
