#include "platform/answer_headers.hpp"

#include <charconv>

namespace halvane {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 204 No Content" gives 204; anything unreadable 0.
std::uint16_t parse_status(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view digits = status_line.substr(space + 1, 3);
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.size() != 3) return 0;
  return status;
}

}  // namespace

bool is_followed_redirect(std::uint16_t status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void AnswerHeaders::take_line(std::string_view line) {
  if (line.starts_with("HTTP/")) return take_status_line(line);
  // The proxy's block, or trailers after a chunked body.
  if (!in_block_) return;
  if (line.empty()) {
    in_block_ = false;
    block_done_ = true;
    return;
  }
  take_header_line(line);
}

void AnswerHeaders::take_status_line(std::string_view line) {
  in_block_ = awaiting_;
  if (!in_block_) return;
  // Each status line (a redirect, a 100 Continue, the final answer) starts a
  // new block: only the last one's headers are kept.
  response_.headers.clear();
  response_.status = parse_status(line);
  block_done_ = false;
  // An interim answer is not the answer: the request may still be lost.
  if (response_.status >= 200) awaiting_ = false;
}

void AnswerHeaders::take_header_line(std::string_view line) {
  auto& headers = response_.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value.append(" ").append(trim_ows(line));  // obsolete line folding
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
}

bool AnswerHeaders::answered() const noexcept {
  // A followed redirect's block is not the answer: the request never got one.
  const bool redirect =
      is_followed_redirect(response_.status) && !response_.values("location").empty();
  return block_done_ && response_.status >= 200 && !redirect;
}

void AnswerHeaders::clear() noexcept {
  response_.headers.clear();
  response_.status = 0;
  in_block_ = false;
  block_done_ = false;
}

}  // namespace halvane
