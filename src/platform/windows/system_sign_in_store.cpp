/*
 * Supplies CredentialManagerStore to callers that know only SignInStore.
 */
#include "platform/system_sign_in_store.hpp"

#include "platform/windows/credential_manager_store.hpp"

namespace halvane {

std::shared_ptr<SignInStore> open_system_sign_in_store() {
  // Each call makes a new object, never null.
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace halvane
