#include "base/saved_sign_in.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"
#include "support/memory_sign_in_store.hpp"

namespace halvane {
namespace {

constexpr std::string_view kDeviceText =
    R"({"client_id":"agent","fingerprint":"ab12","issuer":"https://issuer.test","key":"MIGH+/8=",)"
    R"("kind":"device","refresh_token":"rt-1","resource":"https://seat.test/mcp"})";
constexpr std::string_view kPasswordText =
    R"({"key":"pk_live_1","refresh_token":"rt-2","signin":"https://signin.test"})";

DeviceSignIn sample_device() {
  return DeviceSignIn{"https://issuer.test",
                      "agent",
                      "https://seat.test/mcp",
                      SecretString(std::string_view("rt-1")),
                      SecretBytes(std::vector<std::uint8_t>{0x30, 0x81, 0x87, 0xfb, 0xff}),
                      "ab12"};
}

PasswordSignIn sample_password() {
  return PasswordSignIn{"https://signin.test", "pk_live_1", SecretString(std::string_view("rt-2"))};
}

void expect_same(const DeviceSignIn& a, const DeviceSignIn& b) {
  EXPECT_EQ(a.issuer, b.issuer);
  EXPECT_EQ(a.client_id, b.client_id);
  EXPECT_EQ(a.resource, b.resource);
  EXPECT_EQ(a.refresh_token.view(), b.refresh_token.view());
  EXPECT_EQ(a.key.bytes(), b.key.bytes());
  EXPECT_EQ(a.fingerprint, b.fingerprint);
}

void expect_same(const PasswordSignIn& a, const PasswordSignIn& b) {
  EXPECT_EQ(a.signin, b.signin);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.refresh_token.view(), b.refresh_token.view());
}

enum class Kind { kPassword, kDevice, kNotReadable };

TEST(SavedSignInTest, ParseReadsTheKindAndRequiredFields) {
  struct Case {
    const char* label;
    std::string text;
    Kind kind;
  };
  const std::string pw_fields = R"("key":"k","refresh_token":"r","signin":"s")";
  const std::string dev_fields =
      R"("client_id":"c","issuer":"i","key":"MIGH+/8=","refresh_token":"r","resource":"x")";
  const Case cases[] = {
      {"password, no kind", "{" + pw_fields + "}", Kind::kPassword},
      {"kind signin reads as password", R"({"kind":"signin",)" + pw_fields + "}", Kind::kPassword},
      {"kind Device reads as password", R"({"kind":"Device",)" + pw_fields + "}", Kind::kPassword},
      {"numeric kind reads as password", R"({"kind":7,)" + pw_fields + "}", Kind::kPassword},
      {"unknown keys ignored", R"({"extra":[1,{}],)" + pw_fields + "}", Kind::kPassword},
      {"password without refresh_token", R"({"key":"k","signin":"s"})", Kind::kNotReadable},
      {"password with numeric signin", R"({"key":"k","refresh_token":"r","signin":1})",
       Kind::kNotReadable},
      {"device", R"({"fingerprint":"f","kind":"device",)" + dev_fields + "}", Kind::kDevice},
      {"device without fingerprint", R"({"kind":"device",)" + dev_fields + "}", Kind::kDevice},
      {"device without resource",
       R"({"client_id":"c","issuer":"i","key":"MIGH+/8=","kind":"device","refresh_token":"r"})",
       Kind::kNotReadable},
      {"device with numeric refresh_token",
       R"({"client_id":"c","issuer":"i","key":"MIGH+/8=","kind":"device","refresh_token":1,"resource":"x"})",
       Kind::kNotReadable},
      {"device key without padding",
       R"({"client_id":"c","issuer":"i","key":"MIGH+/8","kind":"device","refresh_token":"r","resource":"x"})",
       Kind::kNotReadable},
      {"device key in base64url",
       R"({"client_id":"c","issuer":"i","key":"MIGH-_8=","kind":"device","refresh_token":"r","resource":"x"})",
       Kind::kNotReadable},
      {"device with password fields only", R"({"kind":"device",)" + pw_fields + "}",
       Kind::kNotReadable},
      {"not JSON", "{\"key\":", Kind::kNotReadable},
      {"empty text", "", Kind::kNotReadable},
      {"array", R"([{"kind":"device"},"k"])", Kind::kNotReadable},
      {"string", R"("device")", Kind::kNotReadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto saved = SavedSignIn::parse(c.text);
    switch (c.kind) {
      case Kind::kPassword:
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_FALSE(saved->is_device());
        break;
      case Kind::kDevice:
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_TRUE(saved->is_device());
        break;
      case Kind::kNotReadable:
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), kNotReadableMessage);
        break;
    }
  }
}

TEST(SavedSignInTest, ParseTakesEveryFieldAndDefaultsTheFingerprint) {
  const auto device = SavedSignIn::parse(kDeviceText);
  ASSERT_TRUE(device.has_value()) << device.error();
  expect_same(std::get<DeviceSignIn>(device->record), sample_device());

  for (const char* fingerprint : {"", R"("fingerprint":42,)"}) {
    SCOPED_TRACE(fingerprint);
    const std::string text =
        std::string(R"({"client_id":"c",)") + fingerprint +
        R"("issuer":"i","key":"","kind":"device","refresh_token":"r","resource":"x"})";
    const auto saved = SavedSignIn::parse(text);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(std::get<DeviceSignIn>(saved->record).fingerprint, "");
  }

  const auto password = SavedSignIn::parse(kPasswordText);
  ASSERT_TRUE(password.has_value()) << password.error();
  expect_same(std::get<PasswordSignIn>(password->record), sample_password());
}

TEST(SavedSignInTest, StoredTextIsExactForBothKinds) {
  EXPECT_EQ(SavedSignIn{sample_device()}.to_json().view(), kDeviceText);
  EXPECT_EQ(SavedSignIn{sample_password()}.to_json().view(), kPasswordText);
  // A rewrite of what was read is byte-identical, whatever order it came in.
  const auto reordered = SavedSignIn::parse(
      R"({ "signin": "https://signin.test", "refresh_token": "rt-2", "key": "pk_live_1" })");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->to_json().view(), kPasswordText);
}

TEST(SavedSignInTest, EscapingMatchesTheProgramsJsonWriter) {
  std::string awkward = "quote\" backslash\\ slash/ caf\xC3\xA9 \xF0\x9F\x94\x91 ";
  for (char c = 0; c < 0x20; ++c) awkward += c;
  awkward += '\x7f';
  const PasswordSignIn record{"https://signin.test/" + awkward, awkward, SecretString(awkward)};
  const SecretString text = SavedSignIn{record}.to_json();

  const nlohmann::json expected = {
      {"signin", record.signin}, {"key", awkward}, {"refresh_token", awkward}};
  EXPECT_EQ(text.view(), write_json(expected));

  const auto back = SavedSignIn::parse(text.view());
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same(std::get<PasswordSignIn>(back->record), record);
}

TEST(SavedSignInTest, InvalidUtf8FieldsAreWrittenAsWriteJsonWould) {
  const PasswordSignIn record{"https://signin.test",
                              "bad\xFF"
                              "byte",
                              SecretString(std::string_view("r"))};
  const SecretString text = SavedSignIn{record}.to_json();
  EXPECT_TRUE(is_valid_utf8(text.view()));
  const nlohmann::json expected = {
      {"signin", record.signin}, {"key", record.key}, {"refresh_token", "r"}};
  EXPECT_EQ(text.view(), write_json(expected));
}

TEST(SavedSignInTest, DeviceRecordRoundTrips) {
  DeviceSignIn device = sample_device();
  device.key = SecretBytes(std::vector<std::uint8_t>(138, 0xA5));
  device.fingerprint = std::string(64, 'f');
  const SecretString text = SavedSignIn{device}.to_json();
  const auto back = SavedSignIn::parse(text.view());
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same(std::get<DeviceSignIn>(back->record), device);
  EXPECT_EQ(back->to_json().view(), text.view());
}

TEST(SavedSignInTest, ParsePasswordSignInRefusesDeviceRecords) {
  const auto password = parse_password_sign_in(kPasswordText);
  ASSERT_TRUE(password.has_value()) << password.error();
  expect_same(*password, sample_password());

  struct Case {
    const char* label;
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"device record", kDeviceText, kDeviceNotPasswordMessage},
      {"unreadable device record", R"({"kind":"device"})", kDeviceNotPasswordMessage},
      {"not JSON", "not json", kNotReadableMessage},
      {"missing field", R"({"key":"k","signin":"s"})", kNotReadableMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = parse_password_sign_in(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
  const auto capital =
      parse_password_sign_in(R"({"key":"k","kind":"Device","refresh_token":"r","signin":"s"})");
  EXPECT_TRUE(capital.has_value());
}

TEST(SavedSignInTest, DeviceSignInFromTheStore) {
  testing::MemorySignInStore store;
  auto none = device_sign_in(store);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  for (const std::string_view text : {kPasswordText, std::string_view("{broken")}) {
    SCOPED_TRACE(text);
    store.set_saved(text);
    auto other = device_sign_in(store);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());
  }

  store.set_saved(kDeviceText);
  auto device = device_sign_in(store);
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(device->has_value());
  expect_same(**device, sample_device());

  store.fail_reads("locked");
  auto failed = device_sign_in(store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), store_failure_message("locked"));
}

}  // namespace
}  // namespace halvane
