#pragma once
// The session bus the credential store is reached over. Agent hosts often
// start the program with a short environment that leaves out
// DBUS_SESSION_BUS_ADDRESS; the bus is then the user's bus, the socket `bus`
// in the user's runtime directory, where a login session puts it. Without
// one there either, nothing is guessed, and the store says it cannot be
// reached as it would have.
namespace halvane {

// Sets DBUS_SESSION_BUS_ADDRESS to the user's bus when it is unset (or empty)
// and that bus is there; nothing on Windows. It changes the environment, so
// it is called before any thread exists.
void use_user_session_bus();

}  // namespace halvane
