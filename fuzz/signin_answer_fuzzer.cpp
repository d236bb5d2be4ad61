// The sign-in service's answers on any input (status line, body): a session
// only from a 2xx with both tokens as strings, handed over exactly; every
// other answer one of the two failures, worded with the status.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "signin/signin_answer.hpp"

namespace {

using nlohmann::json;

void check_session(const halvane::SignInSession& session, const json& original) {
  FUZZ_CHECK(original.is_object());
  FUZZ_CHECK(session.access_token.view() == original["access_token"].get_ref<const std::string&>());
  FUZZ_CHECK(session.refresh_token.view() ==
             original["refresh_token"].get_ref<const std::string&>());
  const json expires_in = original.value("expires_in", json());
  FUZZ_CHECK(session.expires_in ==
             (expires_in.is_number_unsigned() ? expires_in.get<std::uint64_t>() : 3600));
}

void check_failure(std::uint16_t status, const halvane::SignInError& error) {
  const std::string http = "HTTP " + std::to_string(status);
  FUZZ_CHECK(error.detail.find(http) != std::string::npos ||
             error.detail == "the answer carried no session");
  if (error.kind == halvane::SignInError::Kind::kUnreachable && status >= 200 && status <= 299) {
    FUZZ_CHECK(error.detail == "the answer carried no session");
  }
  FUZZ_CHECK(error.text().ends_with(error.detail));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = halvane::fuzz::read_http_answer(halvane::fuzz::as_text(data, size));
  // nlohmann's reading of the same body is the reference.
  const auto original = halvane::parse_json(answer.body);
  const auto read = halvane::read_sign_in_answer(answer.status, std::string_view(answer.body));
  if (read) {
    FUZZ_CHECK(answer.status >= 200 && answer.status <= 299);
    FUZZ_CHECK(original.has_value());
    check_session(*read, *original);
  } else {
    check_failure(answer.status, read.error());
  }
  return 0;
}
