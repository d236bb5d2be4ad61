/*
 * Checks the saved sign-in record in its two kinds, device and password, from stored text to typed
 * record and back. Reading gives nothing saved, a record or an unreadable one, and parse folds the
 * last into an error message. The sample texts and sample records describe the same data, so
 * reading and writing can be tested against each other. Later tests add the password-only view,
 * which turns device records away, and the path through a store, where a failing store is an error
 * but unreadable text is not.
 */
#include "base/saved_sign_in.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"
#include "support/memory_sign_in_store.hpp"

namespace halvane {
namespace {

// The members stand in alphabetical order with no spaces, since the writer's output is compared
// with this text byte for byte. The key ends in the bytes 0xfb 0xff, which base64 writes as +/8=,
// so it has characters that base64url would write differently.
constexpr std::string_view kDeviceText =
    R"({"client_id":"agent","fingerprint":"ab12","issuer":"https://issuer.test","key":"MIGH+/8=",)"
    R"("kind":"device","refresh_token":"rt-1","resource":"https://seat.test/mcp"})";
constexpr std::string_view kPasswordText =
    R"({"key":"pk_live_1","refresh_token":"rt-2","signin":"https://signin.test"})";

// Holds the same values as kDeviceText; a change to one needs the same change in the other.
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

// Stored text read as a record, or the message a reader of either kind gives.
std::expected<SavedSignIn, std::string> parse(std::string_view text) {
  LoadedSignIn loaded = read_saved_sign_in(text);
  // Text that exists, even if empty, must not read as nothing saved; that outcome is for a store
  // with no record.
  EXPECT_FALSE(std::holds_alternative<NothingSaved>(loaded));
  auto* saved = std::get_if<SavedSignIn>(&loaded);
  if (saved == nullptr) return std::unexpected(std::string(kNotReadableMessage));
  return std::move(*saved);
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
  // Only the exact string "device" selects a device record; a missing kind, another spelling or a
  // number reads as password. Required fields must then be present as strings, and the device key
  // must be padded standard base64: MIGH+/8 and MIGH-_8= are both refused. The fingerprint may be
  // missing, and unknown members are ignored.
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
    const auto saved = parse(c.text);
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
  const auto device = parse(kDeviceText);
  ASSERT_TRUE(device.has_value()) << device.error();
  expect_same(std::get<DeviceSignIn>(device->record), sample_device());

  // Spliced in between client_id and issuer: the first text leaves the fingerprint out, the second
  // makes it a number. Both read as an empty fingerprint instead of making the record unreadable.
  for (const char* fingerprint : {"", R"("fingerprint":42,)"}) {
    SCOPED_TRACE(fingerprint);
    const std::string text =
        std::string(R"({"client_id":"c",)") + fingerprint +
        R"("issuer":"i","key":"","kind":"device","refresh_token":"r","resource":"x"})";
    const auto saved = parse(text);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(std::get<DeviceSignIn>(saved->record).fingerprint, "");
  }

  const auto password = parse(kPasswordText);
  ASSERT_TRUE(password.has_value()) << password.error();
  expect_same(std::get<PasswordSignIn>(password->record), sample_password());
}

TEST(SavedSignInTest, StoredTextIsExactForBothKinds) {
  EXPECT_EQ(SavedSignIn{sample_device()}.to_json().view(), kDeviceText);
  EXPECT_EQ(SavedSignIn{sample_password()}.to_json().view(), kPasswordText);
  // A rewrite of what was read is byte-identical, whatever order it came in.
  const auto reordered =
      parse(R"({ "signin": "https://signin.test", "refresh_token": "rt-2", "key": "pk_live_1" })");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->to_json().view(), kPasswordText);
}

TEST(SavedSignInTest, EscapingMatchesTheProgramsJsonWriter) {
  // Mixes characters JSON must escape, a slash, which JSON may escape or not, and UTF-8 sequences
  // of two and four bytes.
  std::string awkward = "quote\" backslash\\ slash/ caf\xC3\xA9 \xF0\x9F\x94\x91 ";
  // Adds all 32 control characters, 0 to 31. The first is NUL, so the text holds a zero byte and
  // its length must be carried, not measured.
  for (char c = 0; c < 0x20; ++c) awkward += c;
  awkward += '\x7f';
  const PasswordSignIn record{"https://signin.test/" + awkward, awkward, SecretString(awkward)};
  const SecretString text = SavedSignIn{record}.to_json();

  // The default json object sorts its keys, so the order given here does not show in the output.
  const nlohmann::json expected = {
      {"signin", record.signin}, {"key", awkward}, {"refresh_token", awkward}};
  EXPECT_EQ(text.view(), write_json(expected));

  // Agreeing with write_json shows that the form is the same; reading the text back shows that
  // nothing was lost.
  const auto back = parse(text.view());
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same(std::get<PasswordSignIn>(back->record), record);
}

TEST(SavedSignInTest, InvalidUtf8FieldsAreWrittenAsWriteJsonWould) {
  // The literal is split because a hex escape takes every hex digit after it, and the b of byte is
  // one.
  const PasswordSignIn record{"https://signin.test",
                              "bad\xFF"
                              "byte",
                              SecretString(std::string_view("r"))};
  const SecretString text = SavedSignIn{record}.to_json();
  // The byte 0xFF occurs in no UTF-8 sequence, so it cannot have been copied through as it was.
  EXPECT_TRUE(is_valid_utf8(text.view()));
  const nlohmann::json expected = {
      {"signin", record.signin}, {"key", record.key}, {"refresh_token", "r"}};
  EXPECT_EQ(text.view(), write_json(expected));
}

TEST(SavedSignInTest, DeviceRecordRoundTrips) {
  DeviceSignIn device = sample_device();
  // A key of the length the device key tests expect. 138 divides evenly by 3, giving 184 base64
  // characters with no padding, where the five-byte sample key needs one =.
  device.key = SecretBytes(std::vector<std::uint8_t>(138, 0xA5));
  device.fingerprint = std::string(64, 'f');
  const SecretString text = SavedSignIn{device}.to_json();
  const auto back = parse(text.view());
  ASSERT_TRUE(back.has_value()) << back.error();
  expect_same(std::get<DeviceSignIn>(back->record), device);
  EXPECT_EQ(back->to_json().view(), text.view());
}

TEST(SavedSignInTest, PasswordSignInRefusesDeviceRecords) {
  // There are two levels to open: the outer holds an error or a result, the inner a record or
  // nothing saved.
  auto password = password_sign_in(read_saved_sign_in(kPasswordText));
  ASSERT_TRUE(password.has_value()) << password.error();
  ASSERT_TRUE(password->has_value());
  expect_same(**password, sample_password());

  auto nothing = password_sign_in(NothingSaved{});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  struct Case {
    const char* label;
    std::string_view text;
    std::string_view message;
  };
  // Text whose kind is device gets the device message even when its fields are missing, so an
  // unreadable record must still tell its kind. The other two rows name no kind and get the
  // general message.
  const Case cases[] = {
      {"device record", kDeviceText, kDeviceNotPasswordMessage},
      {"unreadable device record", R"({"kind":"device"})", kDeviceNotPasswordMessage},
      {"not JSON", "not json", kNotReadableMessage},
      {"missing field", R"({"key":"k","signin":"s"})", kNotReadableMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = password_sign_in(read_saved_sign_in(c.text));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
  const auto capital = password_sign_in(
      read_saved_sign_in(R"({"key":"k","kind":"Device","refresh_token":"r","signin":"s"})"));
  ASSERT_TRUE(capital.has_value());
  EXPECT_TRUE(capital->has_value());
}

TEST(SavedSignInTest, LoadAndSaveGoThroughTheStore) {
  test::MemorySignInStore store;
  auto none = load_saved_sign_in(store);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::holds_alternative<NothingSaved>(*none));
  EXPECT_EQ(saved_device(*none), nullptr);
  EXPECT_EQ(saved_password(*none), nullptr);

  store.set_saved(kPasswordText);
  auto password = load_saved_sign_in(store);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(saved_device(*password), nullptr);
  ASSERT_NE(saved_password(*password), nullptr);
  EXPECT_EQ(saved_password(*password)->signin, sample_password().signin);

  store.set_saved("{broken");
  auto broken = load_saved_sign_in(store);
  // Loading itself succeeds, as the store worked; unreadable text is one of the loaded outcomes,
  // and both lookups give null for it.
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(std::holds_alternative<UnreadableSignIn>(*broken));
  EXPECT_EQ(saved_device(*broken), nullptr);
  EXPECT_EQ(saved_password(*broken), nullptr);

  store.set_saved(kDeviceText);
  auto device = load_saved_sign_in(store);
  ASSERT_TRUE(device.has_value());
  ASSERT_NE(saved_device(*device), nullptr);
  expect_same(*saved_device(*device), sample_device());
  EXPECT_EQ(saved_password(*device), nullptr);

  store.fail_reads("locked");
  auto failed = load_saved_sign_in(store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), store_failure_message("locked"));

  // A save replaces the record of either kind with the exact stored text.
  ASSERT_TRUE(save_saved_sign_in(store, SavedSignIn{sample_password()}));
  EXPECT_EQ(store.saved()->view(), kPasswordText);
  // The three set_saved calls above are not counted; only the save is.
  EXPECT_EQ(store.write_count(), 1u);
  store.fail_writes("locked");
  auto unsaved = save_saved_sign_in(store, SavedSignIn{sample_device()});
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error(), store_failure_message("locked"));
  // The failed save must leave the earlier password record in place.
  EXPECT_EQ(store.saved()->view(), kPasswordText);
}

}  // namespace
}  // namespace halvane
