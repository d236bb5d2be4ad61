#include "platform/sign_in_lock.hpp"

#include <windows.h>

#include <string_view>
#include <utility>

#include "platform/sign_in_lock_wait.hpp"
#include "platform/windows/windows_error.hpp"

namespace halvane {
namespace {

constexpr std::wstring_view kFolderName = L"halvane-mcp";
constexpr std::wstring_view kLockFileName = L"sign-in.lock";

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The lock covers the file's first byte, which it never has: the file stays
// empty, and a lock past the end is still a lock.
bool lock_first_byte(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  return ::LockFileEx(file, flags, 0, 1, 0, &at) != FALSE;
}

// The folder holding the file is made when missing, below the user's local
// app data folder whose access it inherits: only the user (and the system's
// own accounts) may enter it. The file is never written and never removed:
// removing it would let a late comer lock a new file while an earlier holder
// still holds the old one. A link where the file goes is refused rather than
// followed, so that the lock is never taken on a file somebody else chose.
std::optional<FileHandle> open_lock_file(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  const std::wstring folder = path.substr(0, slash);
  if (::CreateDirectoryW(folder.c_str(), nullptr) == FALSE &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::nullopt;
  }
  const DWORD folder_attributes = ::GetFileAttributesW(folder.c_str());
  if (folder_attributes == INVALID_FILE_ATTRIBUTES ||
      (folder_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (folder_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
  }
  // Not inherited by children; shared so that every holder opens it anew.
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || ::GetFileInformationByHandle(file.get(), &info) == FALSE ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  return file;
}

}  // namespace

// A LockFileEx lock belongs to the open file, not to a thread (unlike a
// mutex): the hold may be let go from any thread, and closing the handle (at
// the latest, when the process ends) lets it go.
struct SignInLock::Hold {
  explicit Hold(FileHandle f) : file(std::move(f)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Unlocked before the close: the system lets go of a closed handle's locks
  // only when it gets round to it, which would keep the next taker waiting.
  ~Hold() {
    OVERLAPPED at{};
    ::UnlockFileEx(file.get(), 0, 1, 0, &at);
  }
  FileHandle file;
};

SignInLock::SignInLock(std::unique_ptr<Hold> hold) : hold_(std::move(hold)) {}
SignInLock::SignInLock(SignInLock&& other) noexcept = default;
SignInLock& SignInLock::operator=(SignInLock&& other) noexcept = default;
SignInLock::~SignInLock() = default;

std::optional<SignInLockPlace> user_sign_in_lock_place() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(),
                                                   static_cast<DWORD>(folder.size()));
    if (length == 0) return std::nullopt;
    if (length < folder.size()) {
      folder.resize(length);
      break;
    }
    folder.resize(length);
  }
  // Only a full path with its drive (C:\...) or a UNC share (\\server\...):
  // a relative one would put the lock wherever the process happens to be.
  const bool drive =
      folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
  const bool share = folder.size() >= 3 && folder[0] == L'\\' && folder[1] == L'\\';
  if (!drive && !share) return std::nullopt;
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  folder.append(kFolderName).append(L"\\").append(kLockFileName);
  auto name = to_utf8(folder);
  if (!name) return std::nullopt;
  return SignInLockPlace{.name = std::move(*name)};
}

std::expected<SignInLock, SignInLockFailure> SignInLock::acquire(const SignInLockPlace& place) {
  auto path = to_utf16(place.name);
  if (!path) return std::unexpected(SignInLockFailure::kUnusable);
  auto file = open_lock_file(*path);
  if (!file) return std::unexpected(SignInLockFailure::kUnusable);
  const auto taken = wait_for_sign_in_lock(place.bound, [&file] {
    if (lock_first_byte(file->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
      return SignInLockTry::kTaken;
    }
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? SignInLockTry::kBusy
                                                    : SignInLockTry::kUnusable;
  });
  if (!taken) return std::unexpected(taken.error());
  return SignInLock(std::make_unique<Hold>(std::move(*file)));
}

}  // namespace halvane
