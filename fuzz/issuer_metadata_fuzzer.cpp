// The issuer's metadata on any input (the configured issuer's address on the
// first line, then status line, headers and body): it is used only when it
// names that issuer, and the token path takes only an https endpoint from it.
#include <cstddef>
#include <cstdint>

#include "base/endpoints.hpp"
#include "fuzz_support.hpp"
#include "tokens/issuer_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = halvane::fuzz::as_text(data, size);
  // The configured issuer never ends in "/": the command line trims it.
  const std::string_view issuer = halvane::trim_trailing_slashes(halvane::fuzz::take_line(text));
  const auto answer = halvane::fuzz::read_http_answer(text);

  const auto metadata = halvane::read_issuer_metadata(issuer, answer.body);
  const auto value = halvane::parse_json(answer.body);
  FUZZ_CHECK(value.has_value() || !metadata);
  if (metadata) {
    const std::string named = value->at("issuer").get<std::string>();
    FUZZ_CHECK(named.starts_with(issuer));
    FUZZ_CHECK(named.find_first_not_of('/', issuer.size()) == std::string::npos);
    for (const auto& [name, read] :
         {std::pair{"token_endpoint", &metadata->token_endpoint},
          std::pair{"device_authorization_endpoint", &metadata->device_authorization_endpoint}}) {
      const nlohmann::json served = value->value(name, nlohmann::json());
      FUZZ_CHECK(*read == (served.is_string() ? served.get<std::string>() : std::string()));
    }
  }
  const auto endpoint = halvane::read_token_endpoint(issuer, answer.status, answer.body);
  if (endpoint) {
    FUZZ_CHECK(answer.status >= 200 && answer.status <= 299);
    FUZZ_CHECK(metadata.has_value() && *endpoint == metadata->token_endpoint);
    FUZZ_CHECK(endpoint->starts_with("https://"));
  } else {
    FUZZ_CHECK(!endpoint.error().empty());
  }
  FUZZ_CHECK(!halvane::read_token_endpoint(issuer, answer.status, std::nullopt));
  return 0;
}
