/*
 * Feeds PEM text of mixed content to read_pem_certificates and checks its two outcomes: a count
 * with the certificates' text, or the error "builder error". One peer process is started for the
 * suite and held in a static pointer; the tests cut and join its CA bundle, server certificate and
 * server key into their inputs. Accepted output is read a second time and must come back
 * unchanged.
 */
#include "platform/linux/pem_bundle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/peer_process.hpp"

namespace halvane {
namespace {

// A file that cannot be opened gives an empty string, not an error. A missing server certificate
// would then show as a count of 1 where 2 is expected.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string block(const char* kind, const std::string& base64) {
  return std::string("-----BEGIN ") + kind + "-----\n" + base64 + "\n-----END " + kind + "-----\n";
}

// One peer's directory gives real certificates and a real key to mix.
class PemBundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new test::PeerProcess(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static std::string ca() { return peer_->ca_bundle().pem; }
  static std::string server_cert() { return read_file(peer_->dir() + "/peer-server.pem"); }
  static std::string server_key() { return read_file(peer_->dir() + "/peer-server.key"); }

 private:
  static test::PeerProcess* peer_;
};

test::PeerProcess* PemBundleTest::peer_ = nullptr;

TEST_F(PemBundleTest, TakesEveryCertificateAndIgnoresOtherBlocks) {
  struct Case {
    const char* label;
    std::string bundle;
    std::size_t count;
  };
  // A bundle without certificates is a success with count 0, so a caller that needs at least one
  // has to look at the count.
  const Case cases[] = {
      {"empty", "", 0},
      {"text without blocks", "just some words\n", 0},
      {"key only", server_key(), 0},
      {"one", ca(), 1},
      {"two with a key between and prose around",
       "# roots\n" + ca() + server_key() + "comment\n" + server_cert() + "\n", 2},
      {"CRLF line ends",
       [] {
         // Turns "a\nb" into "a\r\nb"; the line ends must not change the count.
         std::string text = ca();
         std::string out;
         for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return out;
       }(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_pem_certificates(c.bundle);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->count, c.count);
    EXPECT_EQ(read->pem.find("PRIVATE KEY"), std::string::npos);
    if (c.count > 0) {
      auto again = read_pem_certificates(read->pem);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->pem, read->pem);
    }
  }
}

TEST_F(PemBundleTest, BrokenCertificateBlockIsBuilderError) {
  const std::string good = ca();
  // Keeps what lies between the BEGIN line and the END line. With the first newline at index 27,
  // the body starts at 28 and its length is the position of "-----END" minus 28, so the newline
  // before the END line stays in.
  const std::string body =
      good.substr(good.find('\n') + 1, good.find("-----END") - good.find('\n') - 1);
  struct Case {
    const char* label;
    std::string bundle;
  };
  // The truncated case keeps about half the body, rounded down to a multiple of 4 characters: 1003
  // / 2 / 4 * 4 is 500. The case with a good block first shows that one bad block fails the whole
  // bundle, with no partial result.
  const Case cases[] = {
      {"not base64", block("CERTIFICATE", "not*base64!")},
      {"base64 of something else", block("CERTIFICATE", "aGVsbG8gd29ybGQ=")},
      {"truncated DER", block("CERTIFICATE", body.substr(0, body.size() / 2 / 4 * 4))},
      {"bad block after a good one", good + block("CERTIFICATE", "AAAA")},
      {"no end line", "-----BEGIN CERTIFICATE-----\n" + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_pem_certificates(c.bundle);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "builder error");
  }
}

}  // namespace
}  // namespace halvane
