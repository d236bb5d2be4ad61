# The distribution's shared libcurl, so that a curl security fix reaches the
# program the day the distribution ships it. It must be the OpenSSL flavour:
# the trust bundle and the wiping of TLS buffers talk to OpenSSL through
# curl's SSL context callback, which hands over another library's context
# under GnuTLS or NSS.
find_package(CURL 7.85 REQUIRED)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "CMake found libcurl ${CURL_VERSION_STRING} without an imported target")
endif()

find_program(HALVANE_CURL_CONFIG curl-config)
if(HALVANE_CURL_CONFIG)
  execute_process(COMMAND "${HALVANE_CURL_CONFIG}" --ssl-backends
    OUTPUT_VARIABLE halvane_curl_tls OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT halvane_curl_tls MATCHES "OpenSSL")
    message(FATAL_ERROR "libcurl ${CURL_VERSION_STRING} uses ${halvane_curl_tls}, not OpenSSL: "
      "install libcurl4-openssl-dev (not libcurl4-gnutls-dev or libcurl4-nss-dev)")
  endif()
endif()

# What the program asks of libcurl, checked against its headers here rather
# than found missing at the first request: the send-once guard's hook
# (7.80), trust bundles from memory (7.77) and protocol lists as text (7.85).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES CURL::libcurl)
check_cxx_source_compiles([[
#include <curl/curl.h>
int main() {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_cleanup(easy);
}
]] HALVANE_CURL_HAS_FEATURES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT HALVANE_CURL_HAS_FEATURES)
  message(FATAL_ERROR "libcurl ${CURL_VERSION_STRING} lacks CURLOPT_PREREQFUNCTION, "
    "CURLOPT_CAINFO_BLOB or CURLOPT_PROTOCOLS_STR: the program needs curl 7.85 or later")
endif()
