/*
 * Collects written bytes in one string, or refuses them with the scripted failure, behind one
 * mutex.
 */
#include "support/memory_output_sink.hpp"

namespace halvane::test {

asio::awaitable<std::expected<void, std::string>> MemoryOutputSink::write_all(
    std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a refused write counts too.
  ++writes_;
  if (failure_) co_return std::unexpected(*failure_);
  text_.append(bytes);
  co_return std::expected<void, std::string>{};
}

std::string MemoryOutputSink::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::vector<std::string> MemoryOutputSink::lines() const {
  // Works on a copy, so the lock is already released while cutting: "a\n\nb" gives "a", "" and
  // "b".
  const std::string all = text();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t feed = all.find('\n', start);
    if (feed == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, feed - start));
    start = feed + 1;
  }
  return out;
}

int MemoryOutputSink::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace halvane::test
