/*
 * Starts a node child, waits for the one JSON line that tells its URL and CA file, and builds an
 * HTTPS client that trusts that CA. Admin calls then go through this client, each blocking the
 * caller until its answer is parsed. Start-up failures and the destructor share one clean-up path,
 * which ends the child before its directory goes.
 */
#include "support/peer_process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "base/json_text.hpp"
#include "support/build_paths.hpp"

namespace halvane::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(10);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("PeerProcess: " + what);
}

// An empty TMPDIR counts as unset. The name is created by mkdtemp, so peers running at the same
// time get separate directories.
std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halvane-peer-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
  return pattern;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> modules, nlohmann::json options)
    : dir_(make_temp_dir()) {
  const fs::path root = source_dir();
  ChildOptions child;
  child.argv = {"node", (root / "tests/peers/peer_server.mjs").string(), "--dir", dir_};
  for (const auto& module : modules) {
    // Each module gets its own flag. Joining with root makes the path independent of the test's
    // working directory.
    child.argv.insert(child.argv.end(), {"--module", (root / module).string()});
  }
  child.argv.insert(child.argv.end(), {"--options", write_json(options)});
  auto started = ChildProcess::start(child);
  if (!started) {
    // The destructor does not run when a constructor throws, so the directory has to be removed
    // here.
    stop();
    fail(started.error() + " (is node on PATH?)");
  }
  node_.emplace(std::move(*started));
  // From here a child is running: a missing line, a bad one or a client that cannot be built must
  // all stop it before the exception leaves.
  try {
    const auto line = node_->read_line(kStartLimit);
    if (!line) fail("no address line from the peer (see its standard error)");
    start_client(*line);
  } catch (...) {
    stop();
    throw;
  }
}

// Runs inside the constructor's try block, so it may throw at any step and leave the clean-up to
// the handler there. The client is set last, once the URL and the CA are known.
void PeerProcess::start_client(const std::string& line) {
  auto json = parse_json(line);
  if (!json || !json->contains("url") || !json->contains("ca")) fail("bad address line: " + line);
  url_ = (*json)["url"].get<std::string>();
  ca_path_ = (*json)["ca"].get<std::string>();
  std::ifstream file(ca_path_);
  ca_bundle_.pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  HttpsClient::Options client_options;
  client_options.total_timeout = std::chrono::seconds(30);
  auto client = HttpsClient::build(ca_bundle_, client_options);
  if (!client) fail("cannot build the admin client: " + client.error());
  client_.emplace(std::move(*client));
}

PeerProcess::~PeerProcess() {
  stop();
}

void PeerProcess::stop() noexcept {
  // The peer exits when its input ends.
  if (node_) node_->stop(kStopLimit);
  // With the child gone nothing writes to the directory while it is being removed. The error code
  // keeps a failed removal from throwing out of this noexcept function.
  node_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

nlohmann::json PeerProcess::admin(std::string_view method, std::string_view path,
                                  const nlohmann::json& body) {
  HttpRequest request;
  request.method = std::string(method);
  // "stats" becomes url_ + "/__admin/stats", while a path that starts with "/" is appended
  // unchanged.
  request.url =
      url_ + (path.starts_with("/") ? std::string(path) : "/__admin/" + std::string(path));
  const std::string text = body.is_null() ? std::string() : write_json(body);
  if (!body.is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = text;
  }
  // A context of its own for each call: run() returns once the request has finished and no work is
  // left, so the result can be read right after it.
  asio::io_context context;
  std::optional<std::expected<HttpResponse, HttpFailure>> result;
  asio::co_spawn(context, client_->send(std::move(request)),
                 [&](std::exception_ptr, std::expected<HttpResponse, HttpFailure> r) {
                   result.emplace(std::move(r));
                 });
  context.run();
  if (!result || !*result) fail("admin call failed: " + (result ? (*result).error().message : "?"));
  const HttpResponse& response = **result;
  if (response.status != 200)
    fail("admin call answered " + std::to_string(response.status) + ": " + response.body);
  auto json = parse_json(response.body);
  if (!json) fail("admin call answered bad JSON: " + response.body);
  return std::move(*json);
}

void PeerProcess::script(std::string_view route, const nlohmann::json& answers) {
  // A braced list of one answer may reach here as the answer itself.
  const nlohmann::json list = answers.is_array() ? answers : nlohmann::json::array({answers});
  nlohmann::json body = nlohmann::json::object();
  body["route"] = route;
  body["answers"] = list;
  admin("POST", "script", body);
}

nlohmann::json PeerProcess::stats() {
  return admin("GET", "stats");
}
nlohmann::json PeerProcess::log() {
  return admin("GET", "log");
}
void PeerProcess::reset() {
  // An empty object rather than null, so the request carries the body "{}" and a JSON content
  // type.
  admin("POST", "reset", nlohmann::json::object());
}

}  // namespace halvane::test
