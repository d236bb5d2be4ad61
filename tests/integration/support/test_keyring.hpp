#pragma once
// Tests that reach the Secret Service, directly or through the program, read
// and delete the saved sign-in. Outside the throw-away keyring of
// tests/peers/with-keyring.sh that would be a person's, so they skip there.

namespace halvane::test {

// Whether this process runs inside tests/peers/with-keyring.sh.
[[nodiscard]] bool in_test_keyring();

}  // namespace halvane::test
