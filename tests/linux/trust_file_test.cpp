/*
 * Writes files of chosen bytes and checks that read_trust_file returns them unchanged or refuses
 * them as invalid UTF-8.
 */
#include "app/trust_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvane {
namespace {

// The file is read in pieces; content that spans them must come back whole,
// and be judged as a whole.
TEST(TrustFileTest, ReadsTheWholeFileAndJudgesAllOfIt) {
  std::string dir = (std::filesystem::temp_directory_path() / "halvane-trust-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* label;
    std::string content;
    bool ok;
  };
  // The euro sign takes three bytes. After 16383 letters it starts on the last byte of the first
  // 16384 and ends beyond them, so judging each piece alone would reject good text. Its first two
  // bytes at the end of a file are an unfinished character and must be refused, while NUL bytes
  // are accepted.
  const Case cases[] = {
      {"empty", "", true},
      {"a character across the first piece's end", std::string(16383, 'a') + euro + "\n", true},
      {"large, with NUL bytes", std::string(100000, 'b') + std::string(3, '\0') + euro, true},
      {"a bad byte far into the file", std::string(70000, 'c') + "\xFF", false},
      {"a character cut at the end", std::string(20000, 'd') + euro.substr(0, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir + "/cert.pem";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before it is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto bundle = read_trust_file("--issuer-cert", path);
    if (c.ok) {
      ASSERT_TRUE(bundle.has_value()) << bundle.error();
      EXPECT_EQ(bundle->pem, c.content);
    } else {
      ASSERT_FALSE(bundle.has_value());
      EXPECT_EQ(bundle.error(), "--issuer-cert " + path + ": stream did not contain valid UTF-8");
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvane
