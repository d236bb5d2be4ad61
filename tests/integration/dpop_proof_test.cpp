/*
 * Signs DPoP proofs with a fresh device key and has a separate node program judge them. In the
 * fixture, sign() makes a proof at the fixed time kNow, and verify() sends it as one line of JSON,
 * together with what the request should carry, and reads one line back. decode() takes a proof
 * apart in the test itself where the exact text matters. Each test starts its own verifier, which
 * remembers the proofs it has accepted, so verifying one twice in a test counts as a replay.
 */
#include "device/dpop_proof.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"

namespace halvane {
namespace {

using nlohmann::json;
using test::ChildProcess;

// The verifier is given this number as its own clock, so no result depends on the real date. The
// expected claims repeat it as the text 1700000000.
constexpr std::uint64_t kNow = 1'700'000'000;

// Header and claims stay as text, because parsing them would hide the order of members and the
// exact bytes that the tests compare.
struct DecodedProof {
  std::string header;
  std::string claims;
  std::size_t signature_size = 0;
};

// Expects exactly two dots. The checks do not stop the test, and a part that is not base64url
// comes back empty after its failure is recorded.
DecodedProof decode(const std::string& proof) {
  const auto first = proof.find('.');
  const auto second = proof.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << proof;
  EXPECT_EQ(proof.find('.', second + 1), std::string::npos) << proof;
  // Takes the offset of the first character and the offset just past the last: in "aa.bbb.c" the
  // claims are part(3, 6), which is "bbb".
  const auto part = [&](std::size_t from, std::size_t to) {
    const auto bytes = base64url_decode(std::string_view(proof).substr(from, to - from));
    EXPECT_TRUE(bytes.has_value()) << proof;
    return bytes.value_or(std::vector<std::uint8_t>{});
  };
  const auto header = part(0, first);
  const auto claims = part(first + 1, second);
  return {std::string(header.begin(), header.end()), std::string(claims.begin(), claims.end()),
          part(second + 1, proof.size()).size()};
}

// Each proof is checked by jose in node, as the seat and the issuer check them.
class DpopProofTest : public ::testing::Test {
 protected:
  // When an ASSERT fails here googletest skips the test body, so the tests can use key_ and
  // verifier_ without checking them.
  void SetUp() override {
    auto key = generate_device_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    key_ = *key;
    test::ChildOptions options;
    options.argv = {"node", test::source_dir() + "/tests/peers/verify_dpop_cli.mjs"};
    auto verifier = ChildProcess::start(options);
    ASSERT_TRUE(verifier.has_value()) << verifier.error();
    verifier_.emplace(std::move(*verifier));
  }

  std::string sign(std::string_view url, std::optional<std::string_view> token,
                   std::optional<std::string_view> nonce) {
    auto proof = sign_dpop_proof(*key_, "POST", url, token, nonce, kNow);
    EXPECT_TRUE(proof.has_value()) << proof.error();
    return proof.value_or("");
  }

  // The verifier's answer for `proof` against what the request should carry.
  json verify(const std::string& proof, json expect) {
    expect["proof"] = proof;
    // A row may bring its own "now" to set the verifier's clock apart from the iat in the proof.
    if (!expect.contains("now")) expect["now"] = kNow;
    // The newline ends the message. Answers carry nothing here to match them to a question, so
    // each must be read before the next proof is sent.
    EXPECT_TRUE(verifier_->write(write_json(expect) + "\n"));
    const auto line = verifier_->read_line();
    EXPECT_TRUE(line.has_value()) << "no answer from the verifier";
    auto answer = parse_json(line.value_or("{}"));
    EXPECT_TRUE(answer.has_value()) << *line;
    return answer.value_or(json::object());
  }

  DeviceKeyPtr key_;
  std::optional<ChildProcess> verifier_;
};

TEST_F(DpopProofTest, HeaderAndClaimsAreExactAndVerifyInJose) {
  const std::string url = "https://seat.example/mcp";
  // SHA-256("abc"), the FIPS 180-2 test vector, in base64url.
  const std::string abc_hash = "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0";
  struct Case {
    const char* label;
    std::optional<std::string_view> token;
    std::optional<std::string_view> nonce;
    std::string before_jti;
    std::string after_jti;
  };
  // The claims are expected in the order ath, htm, htu, iat, jti, nonce. That is why a token adds
  // text in front of this part and a nonce adds it after the jti.
  const std::string common = R"("htm":"POST","htu":")" + url + R"(","iat":1700000000,"jti":")";
  const Case cases[] = {
      {"no token, no nonce", std::nullopt, std::nullopt, "{" + common, R"("})"},
      {"token only", "abc", std::nullopt, R"({"ath":")" + abc_hash + R"(",)" + common, R"("})"},
      {"nonce only", std::nullopt, "n-1", "{" + common, R"(","nonce":"n-1"})"},
      {"token and nonce", "abc", "n-1", R"({"ath":")" + abc_hash + R"(",)" + common,
       R"(","nonce":"n-1"})"},
  };
  const std::string header =
      R"({"typ":"dpop+jwt","alg":"ES256","jwk":)" + key_->public_jwk_json() + "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string proof = sign(url, c.token, c.nonce);
    const DecodedProof decoded = decode(proof);
    EXPECT_EQ(decoded.header, header);
    // An ES256 signature in a JWS is r and s at 32 bytes each, not the DER form, whose length
    // varies.
    EXPECT_EQ(decoded.signature_size, 64u);
    ASSERT_TRUE(decoded.claims.starts_with(c.before_jti)) << decoded.claims;
    ASSERT_TRUE(decoded.claims.ends_with(c.after_jti)) << decoded.claims;
    // The jti is random, so it is measured as what remains between the two known ends, which the
    // ASSERTs above have found in place.
    const std::size_t jti_size = decoded.claims.size() - c.before_jti.size() - c.after_jti.size();
    // Sixteen bytes take 22 characters in unpadded base64url.
    EXPECT_EQ(jti_size, 22u) << decoded.claims;

    json expect = {{"htm", "POST"}, {"htu", url}};
    if (c.token) expect["accessToken"] = *c.token;
    if (c.nonce) expect["nonce"] = *c.nonce;
    const json answer = verify(proof, expect);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  }
}

TEST_F(DpopProofTest, EveryProofHasItsOwnJti) {
  const std::string url = "https://seat.example/mcp";
  const std::string first = sign(url, "token", std::nullopt);
  const std::string second = sign(url, "token", std::nullopt);
  EXPECT_NE(json::parse(decode(first).claims)["jti"], json::parse(decode(second).claims)["jti"]);
  const json expect = {{"htm", "POST"}, {"htu", url}, {"accessToken", "token"}};
  EXPECT_EQ(verify(first, expect).value("ok", false), true);
  EXPECT_EQ(verify(second, expect).value("ok", false), true);
  // The verifier itself must catch a replay, or the check above proves little.
  EXPECT_EQ(verify(first, expect).value("ok", true), false);
}

TEST_F(DpopProofTest, AddressIsKeptExactly) {
  // Tidying an address would change some of these: a final slash, percent escapes, a missing path,
  // a letter outside ASCII.
  for (const std::string url :
       {"https://seat.example/mcp/", "https://seat.example/mcp?tenant=a&x=%2F",
        "https://127.0.0.1:8443", "https://seat.example/t%C3%A9/ü"}) {
    SCOPED_TRACE(url);
    const json claims = json::parse(decode(sign(url, std::nullopt, std::nullopt)).claims);
    EXPECT_EQ(claims["htu"], url);
  }
}

TEST_F(DpopProofTest, VerifierRefusesWhatASeatWouldRefuse) {
  const std::string url = "https://seat.example/mcp";
  const json good = {{"htm", "POST"}, {"htu", url}, {"accessToken", "token"}, {"nonce", "n-2"}};
  struct Case {
    const char* label;
    json change;
    const char* code;
  };
  const Case cases[] = {
      {"other method", {{"htm", "GET"}}, "invalid_dpop_proof"},
      {"other address", {{"htu", "https://seat.example/other"}}, "invalid_dpop_proof"},
      {"other token", {{"accessToken", "other"}}, "invalid_dpop_proof"},
      {"stale nonce", {{"nonce", "n-3"}}, "use_dpop_nonce"},
      {"iat too old", {{"now", kNow + 61}}, "invalid_dpop_proof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json expect = good;
    expect.update(c.change);
    // Each row signs a new proof, so that its refusal cannot come from a replay.
    const json answer = verify(sign(url, "token", "n-2"), expect);
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    EXPECT_EQ(answer.value("code", ""), c.code) << answer.dump();
  }
  std::string tampered = sign(url, "token", "n-2");
  // The last character is left alone: 64 bytes take 86 characters, and the 86th holds 2 bits of
  // data and 4 spare ones, so a change there could decode to the same signature.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify(tampered, good).value("ok", true), false);
}

TEST_F(DpopProofTest, TextThatIsNotUtf8IsRefusedRatherThanAltered) {
  // Called directly, since sign() would record the expected refusal as a failure. The byte FF
  // occurs nowhere in valid UTF-8.
  const auto proof = sign_dpop_proof(*key_, "POST", "https://seat.example/mcp", std::nullopt,
                                     std::string_view("n\xFF"), kNow);
  ASSERT_FALSE(proof.has_value());
  EXPECT_EQ(proof.error(), "DPoP proof: the nonce is not UTF-8 text");
}

TEST_F(DpopProofTest, OneKeySignsOnManyThreadsAtOnce) {
  const std::string url = "https://seat.example/mcp";
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // The outer vector has its full size before any thread starts and each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> proofs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; what is
    // captured by reference lives until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto proof = sign_dpop_proof(*key_, "POST", url, "token", "n", kNow);
        proofs[static_cast<std::size_t>(t)].push_back(proof.value_or("failed: " + proof.error()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const json expect = {{"htm", "POST"}, {"htu", url}, {"accessToken", "token"}, {"nonce", "n"}};
  std::set<std::string> distinct;
  for (const auto& batch : proofs) {
    for (const auto& proof : batch) {
      distinct.insert(proof);
      const json answer = verify(proof, expect);
      ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    }
  }
  // The set reaches 8 * 25 = 200 entries only if no two proofs are the same text.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace halvane
