#pragma once
// A TLS peer on 127.0.0.1 that answers one request with its answer cut into
// many small TLS records and hands them all to the kernel in one write, so the
// client finds them together in its socket; the connection then stays open,
// as a kept-alive one does, until the client closes it. A client that reads
// ahead of the record it opened and then waits on the socket for the rest
// waits for bytes that never come. The node peers cannot show this: node
// merges writes made together into one record.
#include <mutex>
#include <string>
#include <thread>

#include "support/owned_fd.hpp"

namespace halvane::test {

class BurstTlsPeer {
 public:
  // `cert_path` and `key_path` name the server's certificate and key (PEM).
  // The answer is a 200 with `body`, its headers in one record and the body
  // in records of at most `record_bytes`. Throws std::runtime_error when it
  // cannot listen.
  BurstTlsPeer(std::string cert_path, std::string key_path, std::string body,
               std::size_t record_bytes);
  ~BurstTlsPeer();
  BurstTlsPeer(const BurstTlsPeer&) = delete;
  BurstTlsPeer& operator=(const BurstTlsPeer&) = delete;

  // "https://127.0.0.1:PORT"
  [[nodiscard]] std::string url() const;

 private:
  void serve() noexcept;

  std::string cert_path_;
  std::string key_path_;
  std::string body_;
  std::size_t record_bytes_;
  OwnedFd listener_;
  int port_ = 0;
  std::mutex mutex_;
  int connection_ = -1;    // under mutex_
  bool stopping_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace halvane::test
