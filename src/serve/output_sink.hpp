#pragma once
// Where the reply writer puts its bytes (standard output, or memory in tests).
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace halvane {

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  // Writes every byte and flushes, or gives the failure text. `bytes` stays
  // valid until the awaitable completes. One caller at a time (the writer).
  [[nodiscard]] virtual asio::awaitable<std::expected<void, std::string>> write_all(
      std::string_view bytes) = 0;
};

}  // namespace halvane
