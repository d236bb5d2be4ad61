// Against Wine's (or Windows') real Credential Manager, under a target name
// of the tests' own so that a real sign-in is never touched.
#include "platform/windows/credential_manager_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace halvane {
namespace {

constexpr const wchar_t* kTarget = L"tests.sign-in.halvane-mcp";

class CredentialManagerStoreTest : public ::testing::Test {
 protected:
  // A credential outlives the process, so one left by an interrupted run is deleted first. With
  // nothing there the call fails, and that result is ignored.
  void SetUp() override { (void)::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }
  void TearDown() override { (void)::CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }

  // The credential as the system holds it, for the fields the store sets.
  static CREDENTIALW* raw() {
    // The caller owns the returned block and frees it with CredFree. Null stands for any failed
    // read, a missing credential included.
    CREDENTIALW* credential = nullptr;
    return ::CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &credential) != 0 ? credential : nullptr;
  }

  // Writes a secret of raw bytes behind the store's back.
  static void put_raw(std::span<const BYTE> bytes) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    // The structure has non-const pointers because CredReadW hands out the same type; CredWriteW
    // only reads through them.
    credential.TargetName = const_cast<wchar_t*>(kTarget);
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    credential.CredentialBlob = const_cast<BYTE*>(bytes.data());
    // A failed ASSERT returns from this helper alone, not from the calling test, and it needs a
    // void function.
    ASSERT_NE(::CredWriteW(&credential, 0), 0);
  }

  CredentialManagerStore store{kTarget};
};

TEST_F(CredentialManagerStoreTest, WritesReadsReplacesAndRemoves) {
  EXPECT_EQ(store.name(), "the Windows Credential Manager");
  // The result has two layers: the outer one is an error when the store fails, the inner one is
  // empty when nothing is saved. A missing credential is therefore a success.
  auto nothing = store.read();
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_FALSE(nothing->has_value());
  // Removing what is not there succeeds too, with false as its value.
  auto none_removed = store.remove();
  ASSERT_TRUE(none_removed.has_value()) << none_removed.error();
  EXPECT_FALSE(*none_removed);

  const std::string first = R"({"kind":"device","refresh_token":"r1"})";
  // Characters of two and four UTF-8 bytes take the round trip through UTF-16 and back. This text
  // is written over the first without a remove between them.
  const std::string second = "{\"key\":\"k\",\"refresh_token\":\"\xC3\xA9\xF0\x9F\x94\x91\"}";
  ASSERT_TRUE(store.write(first).has_value());
  ASSERT_TRUE(store.write(second).has_value());
  auto read = store.read();
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->view(), second);

  auto removed = store.remove();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(*removed);
  auto gone = store.read();
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(CredentialManagerStoreTest, CredentialIsGenericEnterpriseAndUtf16) {
  // "é" is one UTF-16 code unit, the key two (a surrogate pair).
  const std::string text = "{\"a\":\"\xC3\xA9\xF0\x9F\x94\x91\"}";
  ASSERT_TRUE(store.write(text).has_value());
  CREDENTIALW* credential = raw();
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(credential->Flags, 0U);
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(std::wstring(credential->UserName), L"sign-in");
  // Eleven UTF-16 units, the pair counting as two, so the blob must be 22 bytes with no
  // terminator; the same text is 14 bytes in UTF-8. The comparison relies on wchar_t being 16 bits
  // wide on Windows.
  const std::wstring expected = L"{\"a\":\"\u00E9\U0001F511\"}";
  ASSERT_EQ(credential->CredentialBlobSize, expected.size() * 2);
  EXPECT_EQ(std::memcmp(credential->CredentialBlob, expected.data(), expected.size() * 2), 0);
  ::CredFree(credential);
}

TEST_F(CredentialManagerStoreTest, AtMost1280CodeUnits) {
  // Counted in UTF-16 code units, not bytes of UTF-8: "é" is two bytes, one unit.
  struct Case {
    const char* label;
    std::string text;
    bool saved;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string units_1280;
  for (int i = 0; i < 1280; ++i) units_1280 += e_acute;
  // 1280 units of two bytes make 2560 bytes, the most a credential blob may hold
  // (CRED_MAX_CREDENTIAL_BLOB_SIZE). The last row has 1279 units and a pair, 1281 in all, so a
  // limit that counted characters would wrongly let it through.
  const Case cases[] = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"1280 two-byte characters", units_1280, true},
      {"1281 two-byte characters", units_1280 + e_acute, false},
      {"1279 units and a surrogate pair", std::string(1279, 'a') + "\xF0\x9F\x94\x91", false},
  };
  // A known record has to be in place before each case, so that a refused write can be seen to
  // leave it alone.
  ASSERT_TRUE(store.write("before").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto written = store.write(c.text);
    EXPECT_EQ(written.has_value(), c.saved);
    auto read = store.read();
    ASSERT_TRUE(read.has_value() && read->has_value());
    if (c.saved) {
      EXPECT_EQ((*read)->view(), c.text);
      // Puts the known record back, since this case has just replaced it and the next one may be a
      // refusal.
      ASSERT_TRUE(store.write("before").has_value());
    } else {
      EXPECT_THAT(written.error(),
                  ::testing::StartsWith("the system's credential store is not available ("));
      EXPECT_THAT(written.error(), ::testing::HasSubstr("too long"));
      // The record saved before is left as it was.
      EXPECT_EQ((*read)->view(), "before");
    }
  }
}

TEST_F(CredentialManagerStoreTest, SecretThatIsNotUtf16IsAFailure) {
  struct Case {
    const char* label;
    std::vector<BYTE> bytes;
  };
  // Units are stored low byte first: 0x3D, 0xD8 is 0xD83D, a high surrogate followed by '}'
  // instead of a low one, and 0x11, 0xDD is 0xDD11, a low surrogate with nothing before it. Three
  // bytes cannot be split into whole units.
  const Case cases[] = {
      {"odd byte count", {'{', 0, '}'}},
      {"unpaired high surrogate", {'{', 0, 0x3D, 0xD8, '}', 0}},
      {"unpaired low surrogate", {0x11, 0xDD, '}', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the one before, because the target and type are the same.
    put_raw(c.bytes);
    auto read = store.read();
    // The outer layer must fail here; an empty inner value would pass a damaged secret off as no
    // sign-in at all.
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error(),
                ::testing::StartsWith("the system's credential store is not available ("));
  }
}

}  // namespace
}  // namespace halvane
