#pragma once
// RAII owners for the libcurl handles the HTTPS transport uses. Only code in
// src/platform includes this header.
#include <curl/curl.h>

#include <memory>

namespace halvane {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
// Header lines may carry tokens, so each line is wiped before the list is freed.
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept;
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
// Text that libcurl allocated for us (curl_url_get).
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Runs libcurl's global initialisation once per process; every handle is made
// after it. From then on every block of memory libcurl frees or outgrows is
// wiped first. Returns false when libcurl could not be initialised.
[[nodiscard]] bool ensure_curl_initialised() noexcept;

}  // namespace halvane
