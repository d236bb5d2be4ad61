#pragma once
// An OutputSink that keeps what is written, or fails every write, for tests
// of the reply writer and the message loop.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve/output_sink.hpp"

namespace halvane::test {

class MemoryOutputSink final : public OutputSink {
 public:
  MemoryOutputSink() = default;
  explicit MemoryOutputSink(std::string failure) : failure_(std::move(failure)) {}

  asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override;

  // Any thread.
  [[nodiscard]] std::string text() const;
  // The written text cut at line feeds (a trailing piece without one too).
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] int writes() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int writes_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace halvane::test
