#pragma once
// Reading the issuer's answer to one token request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"
#include "tokens/grant_outcome.hpp"

namespace halvane {

// The first "dpop-nonce" value if it is readable as text (an empty value is
// an empty nonce); nothing otherwise.
[[nodiscard]] std::optional<std::string> answer_nonce(const HttpResponse& answer);

// The first "retry-after" value, if it is readable as text, in whole seconds
// (parse_retry_after). A later value never stands in for an unusable first one.
[[nodiscard]] std::optional<std::uint64_t> answer_retry_after(const HttpResponse& answer);

// Turns an answer into an outcome. Its body counts only when
// `body_complete`: one that broke off after the status line is no JSON. A
// usable "dpop-nonce" replaces `nonce` whatever the status; `proof_time` is
// the time the request's proof was signed with.
[[nodiscard]] GrantOutcome read_grant_answer(const HttpResponse& answer, bool body_complete,
                                             std::uint64_t proof_time,
                                             std::optional<std::string>& nonce);

}  // namespace halvane
