// The trust bundle reader on any text: what it accepts it re-encodes as a
// bundle that reads back to the same certificates.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "platform/linux/pem_bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = halvane::read_pem_certificates(halvane::fuzz::as_text(data, size));
  if (!read) {
    FUZZ_CHECK(read.error() == "builder error");
    return 0;
  }
  FUZZ_CHECK(read->pem.empty() == (read->count == 0));
  const auto again = halvane::read_pem_certificates(read->pem);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->count == read->count);
  FUZZ_CHECK(again->pem == read->pem);
  return 0;
}
