/*
 * Reads a file named on the command line into memory and hands it on as a trust bundle once its
 * bytes pass the UTF-8 check. The reading step reports a bare errno; the public function adds the
 * option and the path, so the wording of failures is settled in one place.
 */
#include "app/trust_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/json_text.hpp"

namespace halvane {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string os_reason(int error) {
  // std::system_category's text is the thread-safe strerror_r sentence.
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

std::string failure(std::string_view option, std::string_view path, std::string_view reason) {
  std::string message;
  message.append(option).append(" ").append(path).append(": ").append(reason);
  return message;
}

// The whole content, or the errno of the failed call.
std::expected<std::string, int> read_all(const std::string& path) {
  // Cleared first, as the C standard does not oblige fopen or fread to set errno; a zero left
  // after a failure is reported as EIO.
  errno = 0;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno != 0 ? errno : EIO);
  std::string content;
  char chunk[16384];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    content.append(chunk, n);
    // A short count means the end of the file or an error, told apart by ferror below. A file of
    // exactly 16384 bytes takes a second read, which returns 0.
    if (n < sizeof chunk) break;
  }
  // A directory opens fine and only fails here, with EISDIR.
  if (std::ferror(file.get())) return std::unexpected(errno != 0 ? errno : EIO);
  return content;
}

}  // namespace

std::expected<TrustBundle, std::string> read_trust_file(std::string_view option,
                                                        std::string_view path) {
  // The view need not end in a NUL, which fopen requires, hence the string.
  auto content = read_all(std::string(path));
  if (!content) return std::unexpected(failure(option, path, os_reason(content.error())));
  if (!is_valid_utf8(*content)) {
    return std::unexpected(failure(option, path, "stream did not contain valid UTF-8"));
  }
  return TrustBundle{std::move(*content)};
}

}  // namespace halvane
