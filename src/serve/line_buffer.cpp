/*
 * Collects raw bytes and cuts them into lines. Bytes before start_ are already handed out, and
 * scan_ marks how far the search for a line feed has gone, so a long line arriving in pieces is
 * not searched again from its start. A prepare must be followed by its commit, which cuts the
 * buffer back to the bytes that really arrived.
 */
#include "serve/line_buffer.hpp"

#include "base/json_text.hpp"

namespace halvane {
namespace {

LineResult checked_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::unexpected(std::string(kNotUtf8Message));
  return std::string(line);
}

}  // namespace

void LineBuffer::compact() {
  // Keeps handed-out bytes from piling up without moving the tail on every
  // line; moves happen only once they are at least half the buffer.
  if (start_ == bytes_.size()) {
    bytes_.clear();
    scan_ = start_ = 0;
  } else if (start_ >= 4096 && start_ * 2 >= bytes_.size()) {
    bytes_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
}

void LineBuffer::append(std::string_view bytes) {
  compact();
  bytes_.append(bytes);
}

std::span<char> LineBuffer::prepare(std::size_t size) {
  compact();
  prepared_ = bytes_.size();
  bytes_.resize(prepared_ + size);
  return {bytes_.data() + prepared_, size};
}

void LineBuffer::commit(std::size_t used) {
  bytes_.resize(prepared_ + used);
}

std::optional<LineResult> LineBuffer::take_line() {
  const std::size_t feed = bytes_.find('\n', scan_);
  if (feed == std::string::npos) {
    scan_ = bytes_.size();
    return std::nullopt;
  }
  std::string_view line(bytes_.data() + start_, feed - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // For "ab\r\ncd" the feed is at 3: the line is "ab" and both marks move to 4, where "cd" waits
  // for its own feed.
  start_ = scan_ = feed + 1;
  return checked_line(line);
}

LineResult LineBuffer::take_rest() {
  if (start_ == bytes_.size()) return std::nullopt;
  std::string_view rest(bytes_.data() + start_, bytes_.size() - start_);
  start_ = scan_ = bytes_.size();
  return checked_line(rest);
}

}  // namespace halvane
