#pragma once
// A test peer (tests/peers/peer_server.mjs) in a child node process, for
// GoogleTest. It makes its own test CA in a temporary directory, listens on
// 127.0.0.1 and lives as long as this object. Construction throws
// std::runtime_error when the peer cannot be started, which GoogleTest reports
// as a test failure.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https_client.hpp"
#include "platform/trust_bundle.hpp"
#include "support/child_process.hpp"

namespace halvane::test {

class PeerProcess {
 public:
  // `modules` are peer modules (e.g. "tests/peers/seat_peer.mjs"), relative to
  // the repository root; `options` is handed to each module's install().
  explicit PeerProcess(std::vector<std::string> modules = {},
                       nlohmann::json options = nlohmann::json::object());
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // "https://127.0.0.1:PORT", no trailing "/".
  [[nodiscard]] const std::string& url() const { return url_; }
  // The CA that trusts this peer, as a bundle and as a file path.
  [[nodiscard]] const TrustBundle& ca_bundle() const { return ca_bundle_; }
  [[nodiscard]] const std::string& ca_path() const { return ca_path_; }
  // The directory the peer's CA and server key live in (removed on destruction).
  [[nodiscard]] const std::string& dir() const { return dir_; }

  // Calls the admin API through the program's own HttpsClient and gives the
  // parsed JSON answer; `path` is "/__admin/NAME" or just "NAME". A null body
  // sends none. Throws std::runtime_error on a transport failure or a status
  // other than 200.
  nlohmann::json admin(std::string_view method, std::string_view path,
                       const nlohmann::json& body = nullptr);

  // Short forms of the admin calls. `answers` is an array of answers, or one
  // answer object.
  void script(std::string_view route, const nlohmann::json& answers);
  [[nodiscard]] nlohmann::json stats();
  [[nodiscard]] nlohmann::json log();
  void reset();

 private:
  void start_client(const std::string& line);
  void stop() noexcept;

  std::string dir_;
  std::optional<ChildProcess> node_;
  std::string url_;
  std::string ca_path_;
  TrustBundle ca_bundle_;
  std::optional<HttpsClient> client_;
};

}  // namespace halvane::test
