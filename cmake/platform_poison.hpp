// Forced into every file of the folders above src/platform. The C libraries
// behind the seams are the platform's own: their headers sit on the
// compiler's default search path, so linking them privately alone would not
// keep them out. Each pragma names an entry point that the library's header
// declares, so including that header above the seams fails the build.
#pragma GCC poison curl_easy_init curl_multi_init
#pragma GCC poison EVP_PKEY_free SSL_CTX_new OPENSSL_cleanse PEM_read_bio
#pragma GCC poison secret_password_lookup_sync secret_service_get_sync
#pragma GCC poison g_error_free g_free
#ifdef _WIN32
#pragma GCC poison WinHttpOpen CredReadW BCryptGenRandom
#endif
