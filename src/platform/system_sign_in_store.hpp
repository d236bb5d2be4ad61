#pragma once
// The platform seam for the credential store: each platform build supplies
// the store it keeps the sign-in in.
#include <memory>

#include "platform/sign_in_store.hpp"

namespace halvane {

// A new handle on this platform's credential store. Never null, and never
// fails here: a store that cannot be reached fails on its first operation.
[[nodiscard]] std::shared_ptr<SignInStore> open_system_sign_in_store();

}  // namespace halvane
