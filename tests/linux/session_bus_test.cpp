/*
 * Checks when user_session_bus_address makes up a D-Bus address from the runtime directory and
 * when it gives none. Each test builds its files in a fresh temporary directory, which is deleted
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/linux/session_bus_address.hpp"
#include "support/owned_fd.hpp"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// A socket bound at `path`, as a bus daemon leaves one; closed with the test.
class BusSocket {
 public:
  // Binding alone creates the socket file, so there is no need to listen. A failure is kept for
  // bound() because gtest's ASSERT macros do not work in a constructor.
  explicit BusSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    bound_ = fd_.get() >= 0 &&
             ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  test::OwnedFd fd_;
  bool bound_ = false;
};

class SessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "session-bus-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SessionBusTest, TheUsersBusWhenNoAddressIsGivenAndItIsThere) {
  const auto runtime = dir_ / "run, user 1";
  fs::create_directory(runtime);
  const BusSocket bus(runtime / "bus");
  ASSERT_TRUE(bus.bound());
  // The comma and the spaces of "run, user 1" must come out as %2C and %20, while slashes stay.
  // The temporary directory's own path goes in as it is, so it must need no escaping.
  const std::string want = "unix:path=" + dir_.string() + "/run%2C%20user%201/bus";
  struct Case {
    const char* label;
    const char* variable;
    std::optional<std::string> runtime;
    std::optional<std::string> want;
  };
  // An empty address counts as none given, while a given one yields no result. The last case uses
  // the parent directory, which holds only the runtime folder.
  const Case cases[] = {
      {"no address", nullptr, runtime.string(), want},
      {"an empty address", "", runtime.string(), want},
      {"a trailing slash", nullptr, runtime.string() + "/", want},
      {"an address given", "unix:path=/elsewhere", runtime.string(), std::nullopt},
      {"no runtime directory", nullptr, std::nullopt, std::nullopt},
      {"no bus in it", nullptr, dir_.string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(user_session_bus_address(c.variable, c.runtime), c.want);
  }
}

TEST_F(SessionBusTest, AFileNamedBusIsNoBus) {
  // The name is right but it is a regular file, so existence alone must not be enough.
  std::ofstream(dir_ / "bus") << "";
  EXPECT_EQ(user_session_bus_address(nullptr, dir_.string()), std::nullopt);
}

}  // namespace
}  // namespace halvane
