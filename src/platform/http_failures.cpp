/*
 * Builds the HttpFailure values a request can end with. Factories that take an AnswerHeaders go
 * through transport_failure(), which keeps the status and headers of an answer that had begun; the
 * others go through unanswered(), which leaves answered false and partial empty. through_proxy()
 * amends a failure already built and depends on its answered flag, so it comes after the factory.
 */
#include "platform/http_failures.hpp"

#include <utility>

namespace halvane {
namespace {

HttpFailure unanswered(std::string text) {
  return {std::move(text), false, {}};
}

}  // namespace

// Meant for one call per answer, since an answered failure takes the headers out of `answer` with
// a move. Body bytes received so far are not carried over: partial.body stays empty.
HttpFailure transport_failure(std::string text, AnswerHeaders& answer) {
  HttpFailure failure{std::move(text), answer.answered(), {}};
  if (failure.answered) {
    failure.partial.status = answer.status();
    failure.partial.headers = std::move(answer.response().headers);
  }
  return failure;
}

HttpFailure through_proxy(HttpFailure failure) {
  if (!failure.answered) failure.message.append(" (through the proxy)");
  return failure;
}

HttpFailure proxy_refused_failure(long proxy_status) {
  return unanswered("the proxy refused the tunnel (HTTP " + std::to_string(proxy_status) + ")");
}

HttpFailure not_sent_again_failure() {
  return unanswered("the connection closed before any answer came");
}

HttpFailure other_origin_failure() {
  return unanswered("redirected to another origin");
}

HttpFailure not_https_failure() {
  return unanswered("redirected to an address that is not https");
}

HttpFailure too_many_redirects_failure(int limit) {
  return unanswered("Maximum (" + std::to_string(limit) + ") redirects followed");
}

HttpFailure too_large_failure(std::size_t limit, AnswerHeaders& answer) {
  return transport_failure("the answer is larger than " + size_text(limit), answer);
}

HttpFailure untrusted_failure(const std::string& why) {
  return unanswered("SSL certificate problem: " + why);
}

HttpFailure timed_out_failure(std::chrono::milliseconds after) {
  return unanswered("Operation timed out after " + std::to_string(after.count()) + " milliseconds");
}

HttpFailure cancelled_failure(AnswerHeaders& answer) {
  return transport_failure("cancelled", answer);
}

HttpFailure cancelled_failure() {
  return unanswered("cancelled");
}

HttpFailure invalid_header_failure() {
  return unanswered("invalid request header");
}

HttpFailure invalid_address_failure() {
  return unanswered("the address is not a valid URL");
}

HttpFailure out_of_memory_failure(AnswerHeaders& answer) {
  return transport_failure("out of memory", answer);
}

HttpFailure out_of_memory_failure() {
  return unanswered("out of memory");
}

// Picks the largest unit that divides the count exactly, so nothing is rounded: 1048576 gives "1
// MiB", while 1536 is no whole number of KiB and gives "1536 bytes". Zero gives "0 MiB".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace halvane
