// floor-bridge: the least work a forwarded tools/call physically needs, done
// as cheaply as raw OpenSSL and epoll allow, so that bench/serve.bench.mjs can
// measure the floor of this machine under the same harness as halvane-mcp.
// It has none of the product's robustness (no retries, no refresh, no
// timeouts): any surprise prints one line to stderr and exits non-zero.
//
//   floor-bridge --seat URL --issuer URL --ca FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using json = nlohmann::json;

// Ends the process with status 1. Being noreturn, it lets callers carry on as if the check had
// passed, with no error value to hand back.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "floor-bridge: %s\n", what.c_str());
  std::exit(1);
}

// The free function is part of the type, so each alias below frees its object the right way
// without storing a function pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Sole owner of a descriptor: copying is deleted because two owners would close the same number
// twice. A negative value means nothing to close.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Unpadded base64url, as JWTs use it: three bytes become four characters, and a tail of one or two
// bytes becomes two or three.
std::string base64url(std::span<const unsigned char> in) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact output length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
    out += {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
  }
  // One byte left over: 0xFF becomes v = 0xFF0000, whose top two six-bit groups are 63 and 48, so
  // the output is "_w".
  if (in.size() - i == 1) {
    const unsigned v = unsigned(in[i]) << 16;
    out += {alphabet[v >> 18], alphabet[v >> 12 & 63]};
  } else if (in.size() - i == 2) {
    const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8;
    out += {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63]};
  }
  return out;
}

std::string base64url(std::string_view text) {
  return base64url(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

struct Url {
  std::string host, port, path, authority;
};

Url parse_url(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) die("only https:// URLs are supported: " + url);
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  Url u;
  u.authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = u.authority.rfind(':');
  u.host = colon == std::string::npos ? u.authority : u.authority.substr(0, colon);
  u.port = colon == std::string::npos ? "443" : u.authority.substr(colon + 1);
  return u;
}

// Matches a header name at the start of a line, ignoring the line's case. The caller passes the
// name in lower case with its colon. The size test comes first because std::equal would otherwise
// read past a short line.
bool header_is(std::string_view line, std::string_view lower_name) {
  return line.size() > lower_name.size() &&
         std::equal(lower_name.begin(), lower_name.end(), line.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// An HTTP/1.1 200 response as its bytes arrive. The peer frames its bodies
// with Content-Length or, as node:https does after writeHead, chunked.
class Response {
 public:
  std::string body;

  // True once the body is whole.
  bool take(const char* data, std::size_t n) {
    // Bytes are gathered here because a head, a size line or a chunk may be split over several
    // reads; at_ is an offset into this buffer.
    in_.append(data, n);
    // The head is parsed once per response; until its blank line arrives, each call returns here
    // and tries again with more bytes.
    if (!have_head_ && !(have_head_ = parse_head())) return false;
    if (!chunked_) {
      if (in_.size() < at_ + length_) return false;
      body.assign(in_, at_, length_);
      return true;
    }
    // Each pass consumes one whole chunk. For "5\r\nhello\r\n" the size line ends 1 byte after
    // at_, five bytes go to body and at_ moves on by 10. An incomplete chunk leaves at_ alone, so
    // the next call reads its size line again.
    for (;;) {
      const auto eol = in_.find("\r\n", at_);
      if (eol == std::string::npos) return false;
      // Chunk sizes are hexadecimal; parsing stops at the first character that is no hex digit,
      // such as the carriage return.
      const std::size_t size = std::strtoull(in_.c_str() + at_, nullptr, 16);
      if (size == 0) return in_.size() >= eol + 4;  // the last chunk, then no trailers
      if (in_.size() < eol + 2 + size + 2) return false;
      body.append(in_, eol + 2, size);
      at_ = eol + 2 + size + 2;
    }
  }

  // Must run before the connection carries another request. The other fields can keep old values
  // because parse_head sets the ones take will use before it reads them.
  void reset() {
    in_.clear();
    body.clear();
    have_head_ = false;
  }

 private:
  // Returns false while the head is incomplete, and otherwise sets at_ and the framing. Any status
  // but 200 ends the program.
  bool parse_head() {
    const auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // Keeps the last header's line ending, so the search for "\r\n" in the loop below succeeds for
    // every line.
    const std::string_view lines = std::string_view(in_).substr(0, end + 2);
    if (!lines.starts_with("HTTP/1.1 200 ")) {
      die("the peer answered " + std::string(lines.substr(0, lines.find('\r'))));
    }
    at_ = end + 4;
    chunked_ = false;
    bool framed = false;
    for (std::size_t at = lines.find("\r\n") + 2; at < lines.size();) {
      const auto eol = lines.find("\r\n", at);
      const std::string_view line = lines.substr(at, eol - at);
      if (header_is(line, "content-length:")) {
        // 15 is the length of "content-length:". The copy into a string gives strtoull the
        // terminator it needs, and it skips the space after the colon.
        length_ = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        framed = true;
      } else if (header_is(line, "transfer-encoding:") && line.find("chunked") != line.npos) {
        // Chunked framing wins if both headers are present, since take looks at chunked_ first.
        chunked_ = framed = true;
      }
      at = eol + 2;
    }
    // Without either, only a close would mark the end of the body, and take has no way to learn of
    // a close.
    if (!framed) die("the peer's answer has neither Content-Length nor chunked framing");
    return true;
  }

  std::string in_;
  bool have_head_ = false;
  bool chunked_ = false;
  std::size_t at_ = 0;  // where the body starts or, when chunked, the next chunk's size line
  std::size_t length_ = 0;
};

// The SSL object uses the descriptor but does not own it, so the caller's Fd must outlive the
// result.
Ssl new_ssl(SSL_CTX* ctx, const Url& url, int fd) {
  Ssl ssl(SSL_new(ctx));
  // Scratch space, large enough for either address family; only whether the host parses as an
  // address matters. Server name indication carries DNS names only, so it is left out for a
  // literal.
  in6_addr ip{};
  const bool literal = inet_pton(AF_INET, url.host.c_str(), &ip) == 1 ||
                       inet_pton(AF_INET6, url.host.c_str(), &ip) == 1;
  // SSL_set1_host checks an address literal against the certificate's IP names.
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_set1_host(ssl.get(), url.host.c_str()) != 1 ||
      (!literal && SSL_set_tlsext_host_name(ssl.get(), url.host.c_str()) != 1)) {
    die("cannot set up TLS for " + url.host);
  }
  return ssl;
}

// Returns a raw descriptor that the caller has to wrap in an Fd. Only the first resolved address
// is tried.
int open_socket(const Url& url, bool blocking) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || !found) {
    die("cannot resolve " + url.host);
  }
  std::unique_ptr<addrinfo, Deleter<addrinfo, freeaddrinfo>> hold(found);
  const int fd =
      ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  // Without TCP_NODELAY the kernel may hold back a small write until earlier data is acknowledged,
  // which would add to the latency being measured.
  const int one = 1;
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    die("socket failed");
  // A non-blocking connect normally reports EINPROGRESS; if it fails later, the TLS handshake is
  // where that shows.
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    die("cannot connect to " + url.authority + ": " + std::strerror(errno));
  }
  return fd;
}

// The seat token, granted once by the issuer's token endpoint as the real bridge gets it.
std::string fetch_token(SSL_CTX* ctx, const std::string& issuer) {
  Url url = parse_url(issuer);
  url.path = (url.path == "/" ? "" : url.path) + "/token";
  // A blocking socket is enough here, as this runs before the event loop exists. It is declared
  // before the SSL object so that it is closed after that is freed.
  const Fd fd(open_socket(url, true));
  const Ssl ssl = new_ssl(ctx, url, fd.fd);
  if (SSL_connect(ssl.get()) != 1) die("TLS handshake with the issuer failed");
  const std::string body = "grant_type=refresh_token&refresh_token=floor";
  const std::string request = "POST " + url.path + " HTTP/1.1\r\nHost: " + url.authority +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    die("cannot send the token request");
  }
  Response response;
  std::array<char, 16384> buf;
  for (bool whole = false; !whole;) {
    const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) die("the issuer closed before answering");
    whole = response.take(buf.data(), static_cast<std::size_t>(n));
  }
  const json grant = json::parse(response.body);
  if (!grant.contains("access_token")) die("the issuer granted no access_token");
  return grant["access_token"].get<std::string>();
}

// A DPoP proof per request: the header and the token hash are fixed at start,
// leaving one SHA-256 and one ECDSA signature per call.
class Prover {
 public:
  // Order matters: the public key goes into the header, and the digest objects must exist before
  // the token is hashed at the end. htu is copied into every proof as given.
  Prover(const std::string& token, std::string htu) : htu_(std::move(htu)) {
    key_.reset(EVP_EC_gen("P-256"));
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    if (!key_ || EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
      die("cannot make a P-256 key");
    }
    // OpenSSL allocated both numbers because the pointers passed in were null, so they have to be
    // freed here.
    const Bignum hold_x(x), hold_y(y);
    std::array<unsigned char, 32> xb{}, yb{};
    // Pads on the left to 32 bytes. A JWK coordinate has a fixed width, and a plain conversion
    // would drop leading zero bytes.
    BN_bn2binpad(x, xb.data(), 32);
    BN_bn2binpad(y, yb.data(), 32);
    const json header = {
        {"typ", "dpop+jwt"},
        {"alg", "ES256"},
        {"jwk", {{"crv", "P-256"}, {"kty", "EC"}, {"x", base64url(xb)}, {"y", base64url(yb)}}}};
    header_ = base64url(header.dump()) + '.';

    // Fetched once and kept, which saves an algorithm lookup on every hash.
    sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    digest_.reset(EVP_MD_CTX_new());
    sign_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // One sign_init serves every later EVP_PKEY_sign on this context, so proof() only has to sign.
    if (!sha256_ || !digest_ || !sign_ || EVP_PKEY_sign_init(sign_.get()) != 1) {
      die("cannot prepare ES256 signing");
    }
    ath_ = base64url(sha256(token));
  }

  std::string proof() {
    // OpenSSL asks getpid() on every RAND_bytes call to notice a fork, so the
    // jti bytes are drawn in bulk.
    if (random_used_ == random_.size()) {
      if (RAND_bytes(random_.data(), static_cast<int>(random_.size())) != 1) die("no random bytes");
      random_used_ = 0;
    }
    // 4096 / 16 = 256 proofs per refill. The division is exact, so random_used_ lands on the
    // buffer's size and the equality test above catches it.
    const auto jti = std::span(random_).subspan(random_used_, 16);
    random_used_ += 16;
    std::string payload = R"({"ath":")" + ath_ + R"(","htm":"POST","htu":")" + htu_ +
                          R"(","iat":)" + std::to_string(std::time(nullptr)) + R"(,"jti":")" +
                          base64url(jti) + R"("})";
    std::string jwt = header_ + base64url(payload);
    // ES256 signs the SHA-256 of "header.payload", and EVP_PKEY_sign expects input that is already
    // hashed. The dot and signature are therefore added afterwards.
    const auto digest = sha256(jwt);
    // Large enough for a P-256 signature: two integers of at most 33 bytes, each with a 2-byte
    // prefix, plus a 2-byte outer prefix make 72.
    std::array<unsigned char, 80> der;
    // Goes in as the capacity and comes back as the length actually written, which varies from one
    // signature to the next.
    std::size_t der_len = der.size();
    if (EVP_PKEY_sign(sign_.get(), der.data(), &der_len, digest.data(), digest.size()) != 1) {
      die("ES256 signing failed");
    }
    jwt += '.';
    jwt += base64url(raw_signature(std::span(der.data(), der_len)));
    return jwt;
  }

 private:
  // Every hash reuses the one digest context, which init resets. Calls must therefore not overlap,
  // so a Prover belongs to one thread.
  std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> out;
    if (EVP_DigestInit_ex2(digest_.get(), sha256_.get(), nullptr) != 1 ||
        EVP_DigestUpdate(digest_.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(digest_.get(), out.data(), nullptr) != 1) {
      die("SHA-256 failed");
    }
    return out;
  }

  // JWS wants r||s, each 32 bytes; OpenSSL gives SEQUENCE { INTEGER r, INTEGER s }.
  static std::array<unsigned char, 64> raw_signature(std::span<const unsigned char> der) {
    // Starts as zeros, which become the left padding when an integer is shorter than 32 bytes.
    std::array<unsigned char, 64> out{};
    std::size_t at = 2;  // A P-256 signature is short enough for one length byte.
    for (std::size_t half = 0; half < 2; ++half) {
      // Each half must begin with the DER INTEGER tag, 0x02, and a length byte.
      if (der.size() < at + 2 || der[at] != 0x02) die("unexpected ECDSA signature encoding");
      std::size_t len = der[at + 1];
      at += 2;
      if (der.size() < at + len) die("unexpected ECDSA signature encoding");
      const unsigned char* p = der.data() + at;
      // Steps past the whole integer before p and len are trimmed, so the next pass starts at s
      // whatever is cut off here.
      at += len;
      while (len > 32 && *p == 0) ++p, --len;  // the sign byte
      if (len > 32) die("unexpected ECDSA signature encoding");
      // Right-aligns the value in its half: 31 bytes of r go to offset 1, and 32 bytes of s to
      // offset 32.
      std::memcpy(out.data() + half * 32 + (32 - len), p, len);
    }
    return out;
  }

  std::string htu_, header_, ath_;
  std::array<unsigned char, 4096> random_{};
  // Starts as fully used, so the first proof fills the buffer.
  std::size_t random_used_ = random_.size();
  PKey key_;
  Md sha256_;
  MdCtx digest_;
  PKeyCtx sign_;
};

// One connection to the seat, carrying at most one call at a time. epoll holds its address, so it
// must not move while registered. fd comes before ssl so that the SSL object is freed before its
// socket is closed.
struct Conn {
  Fd fd;
  Ssl ssl;
  bool ready = false;     // handshake done
  bool busy = false;      // a request is out and its answer not yet in
  bool watch_out = true;  // EPOLLOUT is in the interest set
  std::string out;        // the request still to write
  Response response;
  explicit Conn(int f) : fd(f) {}
};

// A single-threaded bridge. Lines from stdin pass through handle and forward to a connection,
// drive moves that connection on whenever its socket is ready, and answer collects replies in out_
// for flush. As answers are written in the order they arrive, they may overtake one another; the
// client matches them by id.
class Bridge {
 public:
  Bridge(const std::string& seat, const std::string& issuer, const std::string& ca)
      : seat_(parse_url(seat)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), ca.c_str(), nullptr) != 1) {
      die("cannot load the CA file " + ca);
    }
    // Makes a bad chain or a host name mismatch fail the handshake; new_ssl only states which name
    // to expect.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // One read() per TLS record rather than one for its header and one for its body.
    SSL_CTX_set_read_ahead(ctx_.get(), 1);
    // Needs the loaded CA file, and must precede the prover and the request head, which both embed
    // the token.
    token_ = fetch_token(ctx_.get(), issuer);
    prover_ = std::make_unique<Prover>(token_, seat);
    // Everything in a request that never changes, ending right where send appends the proof.
    head_ = "POST " + seat_.path + " HTTP/1.1\r\nHost: " + seat_.authority +
            "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
            "\r\nAuthorization: DPoP " +
            token_ + "\r\nDPoP: ";

    if (fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) != 0)
      die("cannot make stdin non-blocking");
    // A null pointer marks stdin in run, as the other entries carry a Conn address. epoll refuses
    // regular files, so stdin has to be something like a pipe.
    epoll_event ev{EPOLLIN, {.ptr = nullptr}};
    if (epoll_.fd < 0 || epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, 0, &ev) != 0)
      die("epoll on stdin failed");
  }

  [[noreturn]] void run() {
    std::array<epoll_event, 128> events;
    for (;;) {
      const int n = epoll_wait(epoll_.fd, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) die("epoll_wait failed");
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          read_stdin();
        } else {
          // This may destroy the Conn. That happens only on the connection's own event, and epoll
          // lists a descriptor once per wait, so no later entry in the batch points to it.
          drive(*static_cast<Conn*>(events[i].data.ptr));
        }
      }
      flush();
    }
  }

 private:
  static constexpr std::size_t max_conns = 64;

  void read_stdin() {
    char buf[65536];
    const ssize_t n = ::read(0, buf, sizeof buf);
    // End of input ends the program: answers already collected are written, but calls still in
    // flight are not waited for.
    if (n == 0) {
      flush();
      std::exit(0);
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      die("cannot read stdin");
    }
    lines_.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t eol; (eol = lines_.find('\n', at)) != std::string::npos; at = eol + 1) {
      if (eol > at) handle(std::string_view(lines_).substr(at, eol - at));
    }
    // Removes all handled lines at once and keeps an unfinished one for the next read. It has to
    // follow the loop because handle receives views into this buffer.
    lines_.erase(0, at);
  }

  void handle(std::string_view line) {
    json message = json::parse(line);
    if (!message.contains("id")) return;  // a notification: nothing to answer
    if (message.value("method", "") == "initialize") {
      // Indexing a missing key inserts null, so a request without params or a version falls
      // through to the default below.
      const json& asked = message["params"]["protocolVersion"];
      const json reply = {{"jsonrpc", "2.0"},
                          {"id", message["id"]},
                          {"result",
                           {{"protocolVersion", asked.is_string() ? asked : json("2025-06-18")},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "floor-bridge"}, {"version", "0"}}}}}};
      out_ += reply.dump();
      out_ += '\n';
      return;
    }
    forward(message.dump());
  }

  // Prefers an idle connection, then a new one, then the queue. With 70 calls at once and no
  // connections yet, 64 are opened and 6 calls wait.
  void forward(std::string body) {
    Conn* conn = nullptr;
    if (!idle_.empty()) {
      conn = idle_.back();
      idle_.pop_back();
    } else if (conns_.size() < max_conns) {
      conn = open();
    } else {
      waiting_.push_back(std::move(body));
      return;
    }
    send(*conn, body);
  }

  // The connection must have no call in flight. Each request gets its own proof, because the jti
  // and time differ.
  void send(Conn& conn, const std::string& body) {
    conn.busy = true;
    conn.out = head_ + prover_->proof() + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    // Before the handshake is done the request just stays in out; drive writes it as soon as the
    // handshake completes.
    if (conn.ready) drive(conn);
  }

  Conn* open() {
    auto conn = std::make_unique<Conn>(open_socket(seat_, false));
    conn->ssl = new_ssl(ctx_.get(), seat_, conn->fd.fd);
    // Writability is watched from the start because that is how a non-blocking connect reports
    // completion. It matches the initial value of Conn::watch_out.
    epoll_event ev{EPOLLIN | EPOLLOUT, {.ptr = conn.get()}};
    if (epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, conn->fd.fd, &ev) != 0) die("epoll on a socket failed");
    conns_.push_back(std::move(conn));
    return conns_.back().get();
  }

  // epoll is level-triggered here, so leaving EPOLLOUT on for a writable socket would wake the
  // loop without end. Nothing is done when the state already fits.
  void watch_out(Conn& conn, bool on) {
    if (conn.watch_out == on) return;
    epoll_event ev{EPOLLIN | (on ? EPOLLOUT : 0u), {.ptr = &conn}};
    if (epoll_ctl(epoll_.fd, EPOLL_CTL_MOD, conn.fd.fd, &ev) != 0) die("epoll_ctl failed");
    conn.watch_out = on;
  }

  // Whether an SSL call that did not succeed only has to wait for the socket.
  bool would_block(Conn& conn, int result) {
    const int error = SSL_get_error(conn.ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      watch_out(conn, error == SSL_ERROR_WANT_WRITE);
      return true;
    }
    // A close or a real error; the caller decides whether that is fatal.
    return false;
  }

  // Resumes wherever the connection stopped: handshake, then write, then read. Each stage returns
  // when the socket is not ready, and the next event enters here again.
  void drive(Conn& conn) {
    if (!conn.ready) {
      const int r = SSL_connect(conn.ssl.get());
      if (r != 1) {
        if (would_block(conn, r)) return;
        die("TLS handshake with the seat failed: " +
            std::string(X509_verify_cert_error_string(SSL_get_verify_result(conn.ssl.get()))));
      }
      conn.ready = true;
      watch_out(conn, false);
    }
    if (!conn.out.empty()) {
      // Partial writes are not enabled, so success means the whole request was taken. After a
      // would-block, OpenSSL wants the same data again, which is why out stays untouched until
      // then.
      const int r = SSL_write(conn.ssl.get(), conn.out.data(), static_cast<int>(conn.out.size()));
      if (r <= 0) {
        if (would_block(conn, r)) return;
        die("cannot write to the seat");
      }
      conn.out.clear();
      watch_out(conn, false);
      return;  // the answer cannot be there yet; epoll says when it is
    }
    char buf[65536];
    // Keeps reading until the answer is whole or OpenSSL has no more, since bytes it has already
    // buffered would not trigger another epoll event.
    for (;;) {
      const int n = SSL_read(conn.ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        if (would_block(conn, n)) return;
        // A close is fatal only during a call. The peer may close an idle connection at will, and
        // forward opens another when needed.
        if (conn.busy) die("the seat closed a connection with a call in flight");
        drop(conn);
        return;
      }
      if (!conn.busy) die("the seat sent an answer nobody asked for");
      if (conn.response.take(buf, static_cast<std::size_t>(n))) {
        answer(conn);
        return;
      }
    }
  }

  void answer(Conn& conn) {
    // Parsing and dumping puts the answer on a single line, which the newline-delimited output
    // requires even if the seat sent it indented.
    out_ += json::parse(conn.response.body).dump();
    out_ += '\n';
    conn.response.reset();
    conn.busy = false;
    if (waiting_.empty()) {
      idle_.push_back(&conn);
    } else {
      // Gives the connection straight to the oldest waiting call. The pop comes second because
      // send reads the body by reference.
      send(conn, waiting_.front());
      waiting_.pop_front();
    }
  }

  // Destroys conn, so the caller must not touch it again. Closing its socket also takes it out of
  // the epoll set.
  void drop(Conn& conn) {
    std::erase(idle_, &conn);
    std::erase_if(conns_, [&](const auto& c) { return c.get() == &conn; });
  }

  // Every answer of one wake-up goes out in one write.
  void flush() {
    // A pipe may accept only part of the data, so the loop goes on from where the last write
    // stopped; an interrupted write is simply repeated.
    for (std::size_t at = 0; at < out_.size();) {
      const ssize_t n = ::write(1, out_.data() + at, out_.size() - at);
      if (n < 0 && errno != EINTR) die("cannot write stdout");
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    out_.clear();
  }

  Url seat_;
  Fd epoll_;
  SslCtx ctx_;
  std::string token_;
  std::unique_ptr<Prover> prover_;
  std::string head_;
  std::vector<std::unique_ptr<Conn>> conns_;
  // Borrowed pointers into conns_, used last in, first out.
  std::vector<Conn*> idle_;
  // Holds calls only while all max_conns connections are busy, so idle_ is empty whenever this is
  // not.
  std::deque<std::string> waiting_;
  std::string lines_;
  std::string out_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string seat, issuer, ca;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    std::string* value = flag == "--seat"     ? &seat
                         : flag == "--issuer" ? &issuer
                         : flag == "--ca"     ? &ca
                                              : nullptr;
    // Rejects an unknown flag or one without a value before the value is read from argv.
    if (!value || i + 1 >= argc) die("usage: floor-bridge --seat URL --issuer URL --ca FILE");
    *value = argv[i + 1];
  }
  if (seat.empty() || issuer.empty() || ca.empty())
    die("usage: floor-bridge --seat URL --issuer URL --ca FILE");
  // run never returns, so this block is left only by an exception, such as the one for malformed
  // JSON from stdin or a peer.
  try {
    Bridge(seat, issuer, ca).run();
  } catch (const std::exception& error) {
    die(error.what());
  }
}
