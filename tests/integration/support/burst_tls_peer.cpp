/*
 * Serves one TLS client from a background thread. The constructor is already listening before it
 * starts that thread, so a client can connect to url() as soon as construction ends. serve() does
 * the handshake and reads the request over the socket, then turns the write side to a memory
 * buffer, so that the answer's records pile up there and leave through send_all(). The destructor
 * uses connection_ and stopping_, both under mutex_, to wake the thread before joining it.
 */
#include "support/burst_tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace halvane::test {
namespace {

// The free function is a template argument, so the deleter holds no state and needs no pointer of
// its own.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

bool write_record(SSL* ssl, std::string_view bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the test. A send may take only part of the data, hence the loop.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads until the end of the request's head; a GET has no body.
bool read_request_head(SSL* ssl) {
  std::string head;
  std::array<char, 1024> buffer{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) return false;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// A record size of zero is raised to 1, as the loop in serve() steps by it and would otherwise
// never advance.
BurstTlsPeer::BurstTlsPeer(std::string cert_path, std::string key_path, std::string body,
                           std::size_t record_bytes)
    : cert_path_(std::move(cert_path)),
      key_path_(std::move(key_path)),
      body_(std::move(body)),
      record_bytes_(std::max<std::size_t>(record_bytes, 1)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = listener_.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at zero, so the kernel picks a free one; getsockname then writes the real
  // port back into `address`.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the burst peer cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, so the thread finds every other member ready.
  thread_ = std::thread([this] { serve(); });
}

BurstTlsPeer::~BurstTlsPeer() {
  // Wakes a blocked accept or read; the thread then ends on its own.
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

std::string BurstTlsPeer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void BurstTlsPeer::serve() noexcept {
  OwnedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const int fd = connection.get();
  if (fd < 0) return;
  {
    const std::lock_guard lock(mutex_);
    // If the destructor ran between the accept and this lock, it saw no connection to shut down,
    // so the thread has to leave by itself here.
    if (stopping_) return;
    connection_ = fd;
  }
  const SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SslPtr ssl;
  if (ctx && SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path_.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_path_.c_str(), SSL_FILETYPE_PEM) == 1) {
    ssl.reset(SSL_new(ctx.get()));
  }
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1 &&
      read_request_head(ssl.get())) {
    // From here each SSL_write is one record, collected in memory and sent
    // in one go.
    BIO* collected = BIO_new(BIO_s_mem());
    if (collected != nullptr) {
      // The SSL object now owns the buffer and frees it. Reading still goes through the socket;
      // only writing is diverted.
      SSL_set0_wbio(ssl.get(), collected);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n";
      bool written = write_record(ssl.get(), head);
      // With a body of 10 bytes and records of 4, this writes 4, 4 and 2 bytes. An empty body
      // writes none.
      for (std::size_t at = 0; written && at < body_.size(); at += record_bytes_) {
        written = write_record(ssl.get(), std::string_view(body_).substr(at, record_bytes_));
      }
      char* bytes = nullptr;
      const long size = BIO_get_mem_data(collected, &bytes);
      if (written && size > 0 && send_all(fd, bytes, static_cast<std::size_t>(size))) {
        // Kept open, as a kept-alive connection is, until the client goes.
        std::array<char, 4096> sink{};
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
        }
      }
    }
  }
  ssl.reset();
  // Closed under the lock, so the destructor never shuts down a number that
  // has already been given to another descriptor.
  const std::lock_guard lock(mutex_);
  connection_ = -1;
  connection.reset();
}

}  // namespace halvane::test
