/*
 * Writes a flat JSON object of string members sorted by name. Values are first made valid UTF-8,
 * then the largest possible output is reserved, and only then is the text appended.
 */
#include "base/secret_json.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_text.hpp"

namespace halvane {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

SecretString write_secret_json(std::initializer_list<JsonTextMember> members) {
  std::vector<JsonTextMember> sorted(members);
  // Members with equal names keep the order given, and both are written.
  std::ranges::stable_sort(sorted, {}, &JsonTextMember::name);
  // Replacement text for ill-formed values lives here and is wiped with it.
  std::vector<SecretString> repaired;
  // m.value may become a view into an element, so the vector must not reallocate; at most one
  // element per member is added.
  repaired.reserve(sorted.size());
  std::size_t worst = 2;
  for (auto& m : sorted) {
    if (!is_valid_utf8(m.value)) m.value = repaired.emplace_back(utf8_lossy(m.value)).view();
    worst += 6 * (m.name.size() + m.value.size()) + 6;
  }
  // Reserved for the worst case so the buffer never moves and leaves a copy.
  SecretString body;
  std::string& out = body.mutable_value();
  out.reserve(worst);
  out.push_back('{');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_escaped(out, sorted[i].name);
    out.push_back(':');
    append_escaped(out, sorted[i].value);
  }
  out.push_back('}');
  return body;
}

}  // namespace halvane
