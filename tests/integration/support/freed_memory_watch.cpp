#include "support/freed_memory_watch.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

// A sanitizer has its own free(); g++ says so with __SANITIZE_*__, clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVANE_OWN_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVANE_OWN_FREE 0
#endif
#endif
#ifndef HALVANE_OWN_FREE
#define HALVANE_OWN_FREE 1
#endif

namespace {

constexpr std::size_t kMaxSecret = 64;

char g_secret[kMaxSecret];
std::atomic<std::size_t> g_secret_size{0};  // 0: not watching
std::atomic<std::size_t> g_hits{0};

constexpr bool kHooked = HALVANE_OWN_FREE == 1;

}  // namespace

#if HALVANE_OWN_FREE
extern "C" void __libc_free(void* p);  // NOLINT(bugprone-reserved-identifier)

// Nothing here may allocate: it runs inside every free() of every thread. A
// hit writes the stack that freed the block to standard error, which is what
// one needs to find the copy.
extern "C" void free(void* p) noexcept {
  const std::size_t n = g_secret_size.load(std::memory_order_acquire);
  if (p != nullptr && n != 0 && memmem(p, malloc_usable_size(p), g_secret, n) != nullptr) {
    g_hits.fetch_add(1, std::memory_order_relaxed);
    void* frames[32];
    const int depth = backtrace(frames, 32);
    constexpr std::string_view kLead = "freed with the secret in it:\n";
    (void)!write(STDERR_FILENO, kLead.data(), kLead.size());
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  }
  __libc_free(p);
}
#endif

namespace halvane::test {

bool FreedMemoryWatch::available() noexcept {
  return kHooked;
}

FreedMemoryWatch::FreedMemoryWatch(std::string_view secret) noexcept {
  const std::size_t n = secret.size() < kMaxSecret ? secret.size() : kMaxSecret;
  std::memcpy(g_secret, secret.data(), n);
  // backtrace() allocates when first used; that happens here, not inside free().
  void* warm[1];
  (void)backtrace(warm, 1);
  g_hits.store(0);
  g_secret_size.store(n, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  g_secret_size.store(0, std::memory_order_release);
}

std::size_t FreedMemoryWatch::hits() const noexcept {
  return g_hits.load();
}

}  // namespace halvane::test
