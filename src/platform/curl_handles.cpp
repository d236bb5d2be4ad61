/*
 * Wipes curl string lists before freeing them, and sets libcurl up once for the process.
 */
#include "platform/curl_handles.hpp"

#include <cstring>
#include <mutex>

#include "platform/secret_string.hpp"

namespace halvane {

void CurlSlistDeleter::operator()(curl_slist* list) const noexcept {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data != nullptr) wipe_bytes(item->data, std::strlen(item->data));
  }
  // Frees nodes and strings together, so the wipe must come first.
  curl_slist_free_all(list);
}

bool ensure_curl_initialised() noexcept {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Concurrent first callers wait here; a failed setup is remembered, not retried.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

}  // namespace halvane
