#include "platform/session_bus.hpp"

namespace halvane {

// The Credential Manager needs no bus.
void use_user_session_bus() {}

}  // namespace halvane
