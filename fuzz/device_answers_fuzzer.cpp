// The device sign-in's answers on any input: a device authorization answer,
// then poll answers, separated by lines "===" (a piece whose status line is
// "none" stands for a token endpoint that could not be reached). The code's
// interval and every next interval are at least a second; backing off never
// polls sooner than twice the interval or 60 s, and a slow_down never sooner
// than before; a confirmation only comes from a 200.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "tokens/device_answers.hpp"

namespace {

using nlohmann::json;

std::expected<halvane::HttpResponse, halvane::HttpFailure> poll_answer(std::string_view piece) {
  if (piece.starts_with("none"))
    return std::unexpected(halvane::HttpFailure{"no answer", false, {}});
  return halvane::fuzz::read_http_answer(piece);
}

std::string error_word(const json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("error");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void check_step(const std::expected<halvane::HttpResponse, halvane::HttpFailure>& sent,
                std::uint64_t interval, const halvane::PollStep& step) {
  FUZZ_CHECK(
      step.next_interval.has_value() + step.confirmed.has_value() + step.failure.has_value() == 1);
  if (step.confirmed) FUZZ_CHECK(sent && sent->status == 200);
  if (!step.next_interval) return;
  const std::uint64_t next = *step.next_interval;
  FUZZ_CHECK(next >= 1);
  const auto parsed = sent ? halvane::parse_json(sent->body) : std::unexpected(std::string());
  const std::string word = parsed ? error_word(*parsed) : std::string();
  if (word == "authorization_pending") {
    FUZZ_CHECK(next == interval);
  } else if (word == "slow_down") {
    FUZZ_CHECK(next > interval || next == UINT64_MAX);
  } else {
    const unsigned __int128 twice = static_cast<unsigned __int128>(interval) * 2;
    FUZZ_CHECK(next == (twice < 60 ? twice : 60));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = halvane::fuzz::split(halvane::fuzz::as_text(data, size), "\n===\n");
  const auto first = halvane::fuzz::read_http_answer(pieces.front());
  const auto code = halvane::read_device_code(first, "agent");
  if (!code) {
    FUZZ_CHECK(!code.error().empty());
    return 0;
  }
  FUZZ_CHECK(first.status == 200);
  FUZZ_CHECK(code->interval >= 1);
  std::uint64_t interval = code->interval;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto sent = poll_answer(pieces[i]);
    const halvane::PollStep step = halvane::judge_poll(sent, interval);
    check_step(sent, interval, step);
    if (!step.next_interval) break;
    interval = *step.next_interval;
  }
  return 0;
}
