/*
 * Checks how the seat and issuer options are combined with a saved device sign-in. One table
 * drives reconcile_addresses: each row gives both options as text, says whether a sign-in is
 * passed along, and holds either the expected pair or the exact error text. An empty option stands
 * for one that was not given.
 */
#include "app/device_addresses.hpp"

#include <gtest/gtest.h>

namespace halvane {
namespace {

// The error rows quote this issuer and resource word for word, so a change here has to be made in
// the table too.
DeviceSignIn sample_device() {
  DeviceSignIn d;
  d.issuer = "https://issuer.test";
  d.client_id = "agent";
  d.resource = "https://seat.test/mcp";
  return d;
}

TEST(DeviceAddressesTest, ReconcilesOptionsWithTheSavedDeviceSignIn) {
  struct Case {
    const char* label;
    const char* seat;
    const char* issuer;
    bool device;
    // An empty error marks a row that must succeed. In a row with an error, seat_out and
    // issuer_out are not looked at.
    std::string seat_out, issuer_out, error;
  };
  const Case cases[] = {
      {"no device, both given", "https://s", "https://i", false, "https://s", "https://i", ""},
      {"no device, seat missing names seat even without issuer", "", "", false, "", "",
       "--seat is required (it comes by itself only after `halvane-mcp login --device`)"},
      {"no device, issuer missing", "https://s", "", false, "", "",
       "--issuer is required (it comes by itself only after `halvane-mcp login --device`)"},
      {"device fills both", "", "", true, "https://seat.test/mcp", "https://issuer.test", ""},
      {"device accepts the saved seat with a trailing slash, as given", "https://seat.test/mcp/",
       "", true, "https://seat.test/mcp/", "https://issuer.test", ""},
      {"device refuses another seat", "https://other.test/mcp", "", true, "", "",
       "--seat https://other.test/mcp: this agent's device sign-in is for https://seat.test/mcp; "
       "leave --seat out or sign in again"},
      {"device refuses another issuer", "", "https://other.test//", true, "", "",
       "--issuer https://other.test//: this agent's device sign-in is for https://issuer.test; "
       "leave --issuer out or sign in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const DeviceSignIn device = sample_device();
    // A null pointer means there is no device sign-in to fill a gap, so a missing option is then
    // an error.
    auto got = reconcile_addresses(c.seat, c.issuer, c.device ? &device : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->seat, c.seat_out);
      EXPECT_EQ(got->issuer, c.issuer_out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace halvane
