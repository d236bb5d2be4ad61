#pragma once
// Reading the issuer's answer to one token request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"
#include "tokens/grant_outcome.hpp"

namespace halvane {

// The first "dpop-nonce" value if it is made only of 0x20-0x7E and tab (an
// empty value is an empty nonce); nothing otherwise.
[[nodiscard]] std::optional<std::string> answer_nonce(std::span<const HttpHeader> headers);

// The first "retry-after" value as whole seconds: digits with an optional
// single leading "+", spaces and tabs around, fitting 64 bits. Dates and
// anything else give nothing.
[[nodiscard]] std::optional<std::uint64_t> answer_retry_after(std::span<const HttpHeader> headers);

// Turns an answer into an outcome. `body` is empty when it could not be read
// to its end. A usable "dpop-nonce" replaces `nonce` whatever the status;
// `proof_time` is the time the request's proof was signed with.
[[nodiscard]] GrantOutcome read_grant_answer(std::uint16_t status,
                                             std::span<const HttpHeader> headers,
                                             std::optional<std::string_view> body,
                                             std::uint64_t proof_time,
                                             std::optional<std::string>& nonce);

}  // namespace halvane
