// Cost of the device key's hot paths: one DPoP proof (with an access token and
// a nonce, as a seat request signs it), the same on two threads sharing one
// key (the runtime has two workers), and making a new key. Prints numbers only.
// Wall time on a shared machine follows its load; process CPU time does not.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "device/device_key.hpp"
#include "device/dpop_proof.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Mark {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();

  static double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

constexpr std::string_view kSeat = "https://seat.example.com/mcp";
constexpr std::string_view kNonce = "eyJ7S_zG.eyJH0-Z.HX4w-7v";

// Signs `count` proofs; returns false (and says why) on the first failure.
bool sign_many(const halvane::DeviceKey& key, const std::string& token, int count) {
  for (int i = 0; i < count; ++i) {
    const auto proof = halvane::sign_dpop_proof(key, "POST", kSeat, token, kNonce, 1'700'000'000);
    if (!proof) {
      std::fprintf(stderr, "signing failed: %s\n", proof.error().c_str());
      return false;
    }
  }
  return true;
}

// Per-item figures are CPU time; the rate is items per wall-clock second.
void report(const char* what, int count, const Mark& start) {
  const Mark end;
  const double wall = std::chrono::duration<double>(end.wall - start.wall).count();
  const double cpu = end.cpu - start.cpu;
  std::printf("%-28s %6d: %8.2f us CPU each, %8.2f us wall each, %8.0f per wall second\n", what,
              count, cpu * 1e6 / count, wall * 1e6 / count, count / wall);
}

}  // namespace

int main() {
  const auto key = halvane::generate_device_key();
  if (!key) {
    std::fprintf(stderr, "no key: %s\n", key.error().c_str());
    return 1;
  }
  // A seat token is a JWT of roughly this size.
  const std::string token(800, 'a');

  constexpr int kProofs = 20'000;
  sign_many(**key, token, 500);  // warm-up
  const Mark one_thread;
  if (!sign_many(**key, token, kProofs)) return 1;
  report("sign_dpop_proof, 1 thread", kProofs, one_thread);

  const Mark two_threads;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { sign_many(**key, token, kProofs / 2); });
  for (auto& thread : threads) thread.join();
  report("sign_dpop_proof, 2 threads", kProofs, two_threads);

  constexpr int kKeys = 2'000;
  const Mark keys;
  for (int i = 0; i < kKeys; ++i) {
    if (!halvane::generate_device_key()) return 1;
  }
  report("generate_device_key", kKeys, keys);
  return 0;
}
