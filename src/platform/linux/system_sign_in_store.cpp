/*
 * Each call makes a separate Secret Service store, which connects on first use.
 */
#include "platform/system_sign_in_store.hpp"

#include "platform/linux/secret_service_store.hpp"

namespace halvane {

std::shared_ptr<SignInStore> open_system_sign_in_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace halvane
