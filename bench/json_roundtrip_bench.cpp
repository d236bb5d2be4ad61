// The yardstick for forwarding a large tool result: one parse of the seat's
// answer carrying a 1 MiB text and one compact write of it, with nlohmann as
// the program uses it (base/json_text). bench/serve.bench.mjs runs this with
// --json and sets the bridge's CPU per large call against it.
//
//   json_roundtrip_bench [--json]
//
// Prints CPU time per round trip; never judges it.
#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace {

// The same text as bench/fast_peer.mjs's "big" tool answers.
std::string big_text() {
  constexpr std::string_view kPhrase = "halvane benchmark tool result text. ";
  constexpr std::size_t kSize = std::size_t{1} << 20;
  std::string text;
  text.reserve(kSize + kPhrase.size());
  while (text.size() < kSize) text.append(kPhrase);
  text.resize(kSize);
  return text;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool as_json = argc > 1 && std::string_view(argv[1]) == "--json";
  const std::string answer =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + big_text() +
      "\"}]}}";
  constexpr int kWarm = 5;
  constexpr int kRounds = 50;
  std::size_t written = 0;
  double start = 0;
  for (int i = 0; i < kWarm + kRounds; ++i) {
    if (i == kWarm) start = cpu_seconds();
    auto value = halvane::parse_json(answer);
    if (!value) {
      std::fprintf(stderr, "parse failed: %s\n", value.error().c_str());
      return 1;
    }
    written += halvane::write_json(*value).size();
  }
  const double micros = (cpu_seconds() - start) * 1e6 / kRounds;
  if (written == 0) return 1;
  if (as_json) {
    std::printf("{\"answerBytes\":%zu,\"parseWriteMicros\":%.1f}\n", answer.size(), micros);
  } else {
    std::printf("nlohmann parse + write of a %zu-byte answer: %8.1f us CPU each\n", answer.size(),
                micros);
  }
  return 0;
}
