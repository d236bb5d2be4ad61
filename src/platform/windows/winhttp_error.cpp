/*
 * Gives common WinHTTP failures a fixed English text and leaves other codes to the system's
 * message lookup. Both paths end in the same " (os error N)" form.
 */
#include "platform/windows/winhttp_error.hpp"

#include <winhttp.h>

#include "platform/windows/windows_error.hpp"

namespace halvane {

std::string winhttp_error_text(DWORD code) {
  const char* text = nullptr;
  // The cases only choose a string literal, so the number is added in one place below.
  // ERROR_WINHTTP_TIMEOUT gives "the operation timed out (os error 12002)".
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      text = "the operation timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      text = "could not resolve the host name";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      text = "could not connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      text = "the connection to the server was reset";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      text = "the server's answer is not valid HTTP";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      text = "the TLS connection could not be made secure";
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      text = "cancelled";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      text = "the address is not a valid URL";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      text = "only https addresses are requested";
      break;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      text = "the redirect could not be followed";
      break;
    // A plain system code, not one of WinHTTP's own; listing it gives it a fixed text whatever the
    // system's language.
    case ERROR_NOT_ENOUGH_MEMORY:
      text = "out of memory";
      break;
    default:
      break;
  }
  if (text != nullptr) return std::string(text) + " (os error " + std::to_string(code) + ")";
  // A code that the system's table lacks as well still yields "system error" with its number.
  return windows_error_text(code);
}

}  // namespace halvane
