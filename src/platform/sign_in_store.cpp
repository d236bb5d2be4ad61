/*
 * Wraps a caller's reason in the fixed sentence that a failed store operation returns as its
 * error.
 */
#include "platform/sign_in_store.hpp"

namespace halvane {

std::string store_failure_message(std::string_view reason) {
  std::string message = "the system's credential store is not available (";
  message += reason;
  message += "). This program keeps a sign-in nowhere else, so it cannot go on.";
  return message;
}

}  // namespace halvane
