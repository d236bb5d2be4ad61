#pragma once
// Every way a request fails in the transport, as named factories: both
// transports give the same words for the same thing, and no text is spelled
// where a failure is made. The library's own one-line texts come in through
// transport_failure().
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/answer_headers.hpp"
#include "platform/https_client.hpp"

namespace halvane {

// The library's text for a failure, with the status and headers kept when
// the request was answered and its body then failed.
[[nodiscard]] HttpFailure transport_failure(std::string text, AnswerHeaders& answer);
// A failure without an answer on a tunnel the proxy opened says so: what
// broke may be the proxy (one that closes it, or opens the TLS itself) as
// well as the server.
[[nodiscard]] HttpFailure through_proxy(HttpFailure failure);

[[nodiscard]] HttpFailure proxy_refused_failure(long proxy_status);
[[nodiscard]] HttpFailure not_sent_again_failure();
[[nodiscard]] HttpFailure other_origin_failure();
[[nodiscard]] HttpFailure not_https_failure();
[[nodiscard]] HttpFailure too_many_redirects_failure(int limit);
[[nodiscard]] HttpFailure too_large_failure(std::size_t limit, AnswerHeaders& answer);
[[nodiscard]] HttpFailure untrusted_failure(const std::string& why);
[[nodiscard]] HttpFailure timed_out_failure(std::chrono::milliseconds after);
[[nodiscard]] HttpFailure cancelled_failure(AnswerHeaders& answer);
[[nodiscard]] HttpFailure cancelled_failure();
[[nodiscard]] HttpFailure invalid_header_failure();
[[nodiscard]] HttpFailure invalid_address_failure();
[[nodiscard]] HttpFailure out_of_memory_failure(AnswerHeaders& answer);
[[nodiscard]] HttpFailure out_of_memory_failure();

// "1 MiB", "64 KiB", "1000 bytes".
[[nodiscard]] std::string size_text(std::size_t bytes);

}  // namespace halvane
