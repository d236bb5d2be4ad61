#include "platform/sign_in_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/user_runtime_directory.hpp"
#include "platform/sign_in_lock_wait.hpp"

namespace halvane {
namespace {

constexpr std::string_view kLockFileName = "halvane-mcp-sign-in.lock";

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Only in a directory that is ours alone can nobody else put a file of their
// own (or a link) where the lock file goes, nor hold it to keep us waiting.
bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The lock file, made empty and private if it is not there yet. It is never
// written and never removed: removing it would let a late comer lock a new
// file while an earlier holder still holds the old one.
std::optional<Descriptor> open_lock_file(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  const std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
  const Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !private_directory(st)) return std::nullopt;
  Descriptor file(::openat(dir.get(), path.c_str() + slash + 1,
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                           S_IRUSR | S_IWUSR));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return file;
}

}  // namespace

// flock(2) belongs to the open file, not to a thread: the hold may be let go
// from any thread, and closing the file (at the latest, when the process
// ends) lets it go.
struct SignInLock::Hold {
  Descriptor file;
};

SignInLock::SignInLock(std::unique_ptr<Hold> hold) : hold_(std::move(hold)) {}
SignInLock::SignInLock(SignInLock&& other) noexcept = default;
SignInLock& SignInLock::operator=(SignInLock&& other) noexcept = default;
SignInLock::~SignInLock() = default;

std::optional<SignInLockPlace> user_sign_in_lock_place() {
  auto runtime_dir = user_runtime_directory();
  if (!runtime_dir) return std::nullopt;
  std::string path = std::move(*runtime_dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.back() != '/') path += '/';
  path += kLockFileName;
  return SignInLockPlace{.name = std::move(path)};
}

std::expected<SignInLock, SignInLockFailure> SignInLock::acquire(const SignInLockPlace& place) {
  auto file = open_lock_file(place.name);
  if (!file) return std::unexpected(SignInLockFailure::kUnusable);
  const auto taken = wait_for_sign_in_lock(place.bound, [&file] {
    for (;;) {
      if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return SignInLockTry::kTaken;
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? SignInLockTry::kBusy : SignInLockTry::kUnusable;
    }
  });
  if (!taken) return std::unexpected(taken.error());
  return SignInLock(std::make_unique<Hold>(std::move(*file)));
}

}  // namespace halvane
