#pragma once
// The issuer's answers in the device sign-in, read without any I/O: the
// device authorization answer, and each answer while polling for the
// person's confirmation.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/https_client.hpp"
#include "platform/secret_string.hpp"

namespace halvane {

// The issuer's code for this sign-in, as its person is shown it.
struct DeviceCode {
  SecretString device_code;
  std::string user_code;
  std::string link;  // verification_uri_complete, else verification_uri
  std::uint64_t expires_in = 600;
  std::uint64_t interval = 5;  // at least 1
};

// What a confirmed sign-in gives.
struct Confirmed {
  SecretString refresh_token;
  std::string resource;
};

// The device authorization answer: a code, or the message that ends the
// flow. `client_name` is the --client value, which the message may name. The
// answer is taken, so that its body, which holds the device code, is wiped
// once read.
[[nodiscard]] std::expected<DeviceCode, std::string> read_device_code(
    HttpResponse answer, const std::string& client_name);

// The next interval, a result, or the message that ends the flow; exactly
// one is set.
struct PollStep {
  std::optional<std::uint64_t> next_interval;
  std::optional<Confirmed> confirmed;
  std::optional<std::string> failure;
};

// One answer while polling (`sent` holds no answer when the token endpoint
// could not be reached), at the current `interval`. The answer is taken and
// its body, which may hold a refresh token, wiped once read.
[[nodiscard]] PollStep judge_poll(std::expected<HttpResponse, HttpFailure> sent,
                                  std::uint64_t interval);

// How long to sleep before the next poll: the interval, or the longest wait
// the steady clock can count when the issuer asked for more.
[[nodiscard]] std::chrono::seconds poll_wait(std::uint64_t interval) noexcept;

// Whether the code has run out: more whole seconds have passed since the
// person was shown it than the interval plus the code's lifetime.
[[nodiscard]] bool code_ran_out(std::uint64_t elapsed, std::uint64_t interval,
                                std::uint64_t lifetime) noexcept;

}  // namespace halvane
