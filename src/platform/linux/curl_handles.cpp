#include "platform/linux/curl_handles.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/secret_string.hpp"

namespace halvane {

void CurlSlistDeleter::operator()(curl_slist* list) const noexcept {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data != nullptr) wipe_bytes(item->data, std::strlen(item->data));
  }
  curl_slist_free_all(list);
}

namespace {

// libcurl keeps copies of what passes through it in memory of its own: the
// request with its headers (seat tokens, proofs, bearer tokens), small bodies
// (refresh tokens, device codes), the read buffer (token answers). It takes
// that memory from these functions, so a block is wiped before it is given
// back, or left behind when a buffer grows.
void wiping_free(void* block) {
  if (block == nullptr) return;
  wipe_bytes(block, malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t held = malloc_usable_size(block);
  if (size <= held) return block;
  void* grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, held);
  wiping_free(block);
  return grown;
}

void* plain_malloc(std::size_t size) {
  return std::malloc(size);
}
char* plain_strdup(const char* text) {
  return ::strdup(text);
}
void* plain_calloc(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}

}  // namespace

bool ensure_curl_initialised() noexcept {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc,
                                  plain_strdup, plain_calloc);
  });
  return result == CURLE_OK;
}

}  // namespace halvane
