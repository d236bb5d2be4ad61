// Secrets the Windows layers hold are wiped before their memory is freed: the
// console prompt as it grows, and the header lines of a request. This binary
// supplies its own operator delete, which looks for the secret in every block
// C++ frees (the C library's own frees, and WinHTTP's, are not seen).
#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"
#include "platform/windows/wiped_wide.hpp"

namespace {

constexpr std::size_t kMaxSecret = 64;
unsigned char g_secret[kMaxSecret];
std::atomic<std::size_t> g_secret_size{0};  // 0: not watching
std::atomic<std::size_t> g_hits{0};

void inspect(void* p, std::size_t size) noexcept {
  const std::size_t n = g_secret_size.load(std::memory_order_acquire);
  if (p == nullptr || n == 0 || size < n) return;
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i + n <= size; ++i) {
    if (std::memcmp(bytes + i, g_secret, n) == 0) {
      g_hits.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

// Watches for `secret` (at most 64 bytes) on every thread while it lives.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(const void* secret, std::size_t size) noexcept {
    const std::size_t n = size < kMaxSecret ? size : kMaxSecret;
    std::memcpy(g_secret, secret, n);
    g_hits.store(0);
    g_secret_size.store(n, std::memory_order_release);
  }
  ~FreedMemoryWatch() { g_secret_size.store(0, std::memory_order_release); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  [[nodiscard]] std::size_t hits() const noexcept { return g_hits.load(); }
};

}  // namespace

void operator delete(void* p) noexcept {
  if (p != nullptr) inspect(p, _msize(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}

namespace halvane {
namespace {

constexpr wchar_t kPassword[] = L"correct horse battery staple, typed one key at a time";

TEST(SecretsInFreedMemoryTest, AConsoleLineGrowsWithoutLeavingItsFirstCharactersBehind) {
  const std::size_t watched = 12 * sizeof(wchar_t);
  {
    // The watch sees what a plain wide string leaves behind as it grows.
    const FreedMemoryWatch watch(kPassword, watched);
    {
      std::wstring plain;
      for (const wchar_t c : std::wstring_view(kPassword)) plain.push_back(c);
      ::SecureZeroMemory(plain.data(), plain.capacity() * sizeof(wchar_t));
    }
    ASSERT_GT(watch.hits(), 0u) << "the watch sees nothing: this test shows nothing";
  }
  const FreedMemoryWatch watch(kPassword, watched);
  {
    WipedWide line;
    for (const wchar_t c : std::wstring_view(kPassword)) line.push_back(c);
    EXPECT_EQ(line.text, kPassword);
  }
  EXPECT_EQ(watch.hits(), 0u);
}

// The request goes nowhere (nothing listens on port 1); its headers are
// joined, converted and handed to WinHTTP before the connection is tried.
TEST(SecretsInFreedMemoryTest, TheHeaderLinesOfARequestAreWipedBeforeTheyAreFreed) {
  static constexpr char kToken[] = "DPoP secret-access-token-that-must-not-linger-9f3a";
  auto client = HttpsClient::build(std::nullopt, {});
  ASSERT_TRUE(client) << client.error();
  HttpRequest request;
  request.method = "POST";
  request.url = "https://127.0.0.1:1/mcp";
  request.headers.emplace_back();
  request.headers.back().name = "Authorization";
  request.headers.back().value.assign(kToken);
  request.body = std::string_view("{}");
  const FreedMemoryWatch watch(kToken, sizeof kToken - 1);
  std::optional<std::expected<HttpResponse, HttpFailure>> result;
  {
    asio::io_context context;
    asio::co_spawn(context, client->send(std::move(request)),
                   [&](std::exception_ptr e, std::expected<HttpResponse, HttpFailure> r) {
                     if (e) std::rethrow_exception(e);
                     result.emplace(std::move(r));
                   });
    context.run();
  }
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace halvane
