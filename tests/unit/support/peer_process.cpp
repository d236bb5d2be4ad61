/*
 * Runs the node peer server as a child process for as long as the object lives. The constructor
 * spawns it with pipes on its standard input and output, waits for one JSON line naming its URL
 * and CA file, and builds an HTTPS client from them. Admin calls then go through that client, each
 * run to its end before returning. Closing the peer's input asks it to exit; stop() then waits,
 * kills it if need be, reaps it and removes the temporary directory.
 */
#include "support/peer_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/json_text.hpp"

// POSIX leaves this for the program to declare; passing it to posix_spawnp gives the peer this
// process's environment.
extern char** environ;

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kStartLimitMs = 60'000;
constexpr int kStopLimitMs = 10'000;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("PeerProcess: " + what); }

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp then rewrites the X characters in
  // place, so pattern ends up as the real path.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/halvane-peer-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
  return pattern;
}

// Reads up to the first newline, waiting at most `limit_ms` in all.
std::string read_line(int fd, int limit_ms) {
  std::string line;
  // One deadline covers every turn of the loop, so a peer that sends its line in small pieces
  // cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      fail("no address line from the peer in time");
    }
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the peer exited before it listened (see its standard error)");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops the newline and anything read after it: "abc\ndef" gives "abc".
  return line.substr(0, line.find('\n'));
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the peer from inheriting these ends. Were it to hold the write end of
    // its own input, it would not see end of input when stop() closes ours. The copies that dup2
    // makes on descriptors 0 and 1 do not carry the flag, so they stay open in the peer.
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
};

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> modules, nlohmann::json options)
    : dir_(make_temp_dir()) {
  const fs::path root = source_dir();
  std::vector<std::string> args{"node", (root / "tests/peers/peer_server.mjs").string(), "--dir",
                                dir_};
  for (const auto& module : modules) {
    args.insert(args.end(), {"--module", (root / module).string()});
  }
  args.insert(args.end(), {"--options", write_json(options)});
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not grow or change from here until
  // the spawn. The null pointer added last ends the list.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Pipe in;
  Pipe out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The peer has its own copies by now. Keeping out.write_end open here would hide the peer's
  // exit, as reading its output would not come to an end.
  close(in.read_end);
  close(out.write_end);
  stdin_fd_ = in.write_end;
  stdout_fd_ = out.read_end;
  if (spawned != 0) {
    // A failed spawn leaves no usable pid; -1 makes stop() skip the kill and the wait.
    pid_ = -1;
    stop();
    fail("cannot start node (is it on PATH?)");
  }
  try {
    start_client(read_line(stdout_fd_, kStartLimitMs));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the child, pipes and directory are
    // cleaned up here.
    stop();
    throw;
  }
}

void PeerProcess::start_client(const std::string& line) {
  auto json = parse_json(line);
  if (!json || !json->contains("url") || !json->contains("ca")) fail("bad address line: " + line);
  url_ = (*json)["url"].get<std::string>();
  ca_path_ = (*json)["ca"].get<std::string>();
  std::ifstream file(ca_path_);
  // The client's CA bundle is the file the peer named, read whole.
  ca_bundle_.pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  HttpsClient::Options client_options;
  client_options.total_timeout = std::chrono::seconds(30);
  auto client = HttpsClient::build(ca_bundle_, client_options);
  if (!client) fail("cannot build the admin client: " + client.error());
  client_.emplace(std::move(*client));
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() noexcept {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the peer exits when its input ends
  // Each descriptor and the pid go to -1 once dealt with, so a second stop() does not close or
  // signal them again.
  stdin_fd_ = -1;
  if (pid_ > 0) {
    // The peer's standard output closes when it exits.
    bool ended = false;
    pollfd p{stdout_fd_, POLLIN, 0};
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLimitMs);
    while (!ended && std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
      // A positive read is leftover output, thrown away so that the end can be reached; 0 means
      // the output has closed. Polling in 100 ms slices lets the loop recheck its deadline.
      ended = (p.revents & (POLLIN | POLLHUP)) != 0 && read(stdout_fd_, buffer, sizeof buffer) <= 0;
    }
    if (!ended) kill(pid_, SIGKILL);
    // Reaps the child whether it left by itself or was killed, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

nlohmann::json PeerProcess::admin(std::string_view method, std::string_view path,
                                  const nlohmann::json& body) {
  HttpRequest request;
  request.method = std::string(method);
  // A bare name goes under the admin prefix, so "stats" becomes "/__admin/stats"; a path with a
  // leading slash is used as it is.
  request.url = url_ + (path.starts_with("/") ? std::string(path) : "/__admin/" + std::string(path));
  const std::string text = body.is_null() ? std::string() : write_json(body);
  if (!body.is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = text;
  }
  // A context of its own for each call: run() returns once the request has finished, which makes
  // the coroutine a blocking call with result filled in.
  asio::io_context context;
  std::optional<std::expected<HttpResponse, HttpFailure>> result;
  asio::co_spawn(context, client_->send(std::move(request)),
                 [&](std::exception_ptr, std::expected<HttpResponse, HttpFailure> r) {
                   result.emplace(std::move(r));
                 });
  context.run();
  if (!result || !*result) fail("admin call failed: " + (result ? (*result).error().message : "?"));
  const HttpResponse& response = **result;
  if (response.status != 200) fail("admin call answered " + std::to_string(response.status) + ": " + response.body);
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

nlohmann::json PeerProcess::stats() { return admin("GET", "stats"); }
nlohmann::json PeerProcess::log() { return admin("GET", "log"); }
void PeerProcess::reset() { admin("POST", "reset", nlohmann::json::object()); }

}  // namespace halvane::testing
