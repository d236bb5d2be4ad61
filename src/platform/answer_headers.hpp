#pragma once
// The header blocks that come back for one request, as either transport
// hands them over line by line: the status line, the header lines (obsolete
// line folding joined), the blank line that ends a block, and trailers after
// a chunked body. It also knows whether a request that went out is still
// waiting for its answer, which is what the send-once rule is decided on.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"

namespace halvane {

class AnswerHeaders {
 public:
  // A request went out: the first, a followed redirect's, or a copy the
  // library sends again on a new connection.
  void request_sent() noexcept { awaiting_ = true; }

  // A request went out and no final (non-1xx) status line came back since:
  // one that is sent again now may run twice at the server.
  [[nodiscard]] bool awaiting_answer() const noexcept { return awaiting_; }

  // One line, without its line end. Lines that answer no request that went
  // out are dropped: a proxy's reply to CONNECT comes before any request of
  // its connection, and it never speaks for the server.
  void take_line(std::string_view line);

  // The latest block is the final answer's and it has ended: the request was
  // answered, even if its body then fails.
  [[nodiscard]] bool answered() const noexcept;

  [[nodiscard]] std::uint16_t status() const noexcept { return response_.status; }
  [[nodiscard]] HttpResponse& response() noexcept { return response_; }
  [[nodiscard]] const HttpResponse& response() const noexcept { return response_; }

  // Forgets the latest block, for a redirect the transport follows itself.
  void clear() noexcept;

 private:
  void take_status_line(std::string_view line);
  void take_header_line(std::string_view line);

  HttpResponse response_;
  bool awaiting_ = false;
  bool in_block_ = false;    // the lines coming in belong to an answer
  bool block_done_ = false;  // the latest counted block has ended
};

// The status codes whose Location is followed: 301, 302, 303, 307 and 308.
[[nodiscard]] bool is_followed_redirect(std::uint16_t status) noexcept;

}  // namespace halvane
