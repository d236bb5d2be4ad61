/*
 * Checks how a request is routed by protocol version and which version an initialize settles on. A
 * request may name a version in its own _meta, which is judged by itself whatever was agreed
 * before; otherwise the version from an earlier initialize decides, and a few methods need none.
 * The first test passes method, params and agreed version to choose_route and compares the kind,
 * then the error text or the version handed on. The second checks the initialize choice alone.
 */
#include "serve/protocol_versions.hpp"

#include <gtest/gtest.h>

#include "base/json_text.hpp"

namespace halvane {
namespace {

using nlohmann::json;

// Spliced into the expected errors and compared as exact text, so the order counts as well as the
// members.
constexpr const char* kSupported =
    R"(["2026-07-28","2024-11-05","2025-03-26","2025-06-18","2025-11-25"])";

json meta_params(json meta) {
  return json{{"_meta", std::move(meta)}};
}

TEST(ProtocolVersionsTest, RoutesByTheDecisionTable) {
  const json caps = json::object();
  struct Case {
    const char* label;
    const char* method;
    json params;
    // The version an earlier initialize settled on, or nullopt if there was none.
    std::optional<std::string> agreed;
    RouteKind kind;
    std::string error;  // write_json of the error object, for replies
  };
  const std::string invalid_meta =
      R"({"code":-32602,"message":"Invalid params: _meta must carry the protocol version and client capabilities"})";
  // A request counts as per-request only if its _meta is an object with the protocol version key.
  // A bad shape then gives -32602, and a well-formed older version gives -32022 even where
  // initialize had agreed that same version. Any other _meta is plain, so the progressToken row is
  // refused for want of an initialize while ping still passes.
  const Case cases[] = {
      {"plain list before initialize", "tools/list", json(), std::nullopt, RouteKind::kReply,
       std::string(R"({"code":-32600,"data":{"supported":)") + kSupported +
           R"(},"message":"Invalid request: send initialize first, or carry the protocol version in each request's _meta"})"},
      {"plain list after initialize", "tools/list", json::object(), "2025-06-18",
       RouteKind::kForward, ""},
      {"ping before initialize", "ping", json(), std::nullopt, RouteKind::kPing, ""},
      {"initialize", "initialize", json::object(), std::nullopt, RouteKind::kInitialize, ""},
      {"per-request other version, even after initialize", "tools/list",
       meta_params({{"io.modelcontextprotocol/protocolVersion", "2025-06-18"},
                    {"io.modelcontextprotocol/clientCapabilities", caps}}),
       "2025-06-18", RouteKind::kReply,
       std::string(R"({"code":-32022,"data":{"requested":"2025-06-18","supported":)") + kSupported +
           R"(},"message":"Unsupported protocol version"})"},
      {"per-request without capabilities", "tools/list",
       meta_params({{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}}), std::nullopt,
       RouteKind::kReply, invalid_meta},
      {"per-request version not a string", "tools/list",
       meta_params({{"io.modelcontextprotocol/protocolVersion", 5},
                    {"io.modelcontextprotocol/clientCapabilities", caps}}),
       std::nullopt, RouteKind::kReply, invalid_meta},
      {"per-request capabilities not an object", "tools/list",
       meta_params({{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", json::array()}}),
       std::nullopt, RouteKind::kReply, invalid_meta},
      {"per-request discover", "server/discover",
       meta_params({{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", caps}}),
       std::nullopt, RouteKind::kDiscover, ""},
      {"per-request ping goes to the forwarder", "ping",
       meta_params({{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", caps}}),
       std::nullopt, RouteKind::kForward, ""},
      {"_meta with other members is plain", "tools/list", meta_params({{"progressToken", 1}}),
       std::nullopt, RouteKind::kReply, ""},
      {"_meta not an object is plain", "ping", meta_params(json::array()), std::nullopt,
       RouteKind::kPing, ""},
      {"plain discover after initialize is forwarded", "server/discover", json(), "2025-11-25",
       RouteKind::kForward, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Route route = choose_route(c.method, c.params, c.agreed);
    EXPECT_EQ(route.kind, c.kind);
    // Rows with an empty error expect a reply but leave its text unchecked.
    if (c.kind == RouteKind::kReply && !c.error.empty()) {
      EXPECT_EQ(write_json(route.error.to_json()), c.error);
    }
    if (c.kind == RouteKind::kForward) {
      // The object test comes first because params may be null, and operator[] on a const json
      // needs the key to exist.
      const bool per_request =
          c.params.is_object() && c.params.contains("_meta") &&
          c.params["_meta"].contains("io.modelcontextprotocol/protocolVersion");
      // A plain request carries the agreed version on, such as 2025-06-18; one with its own
      // version carries none.
      EXPECT_EQ(route.agreed, per_request ? std::nullopt : c.agreed);
    }
  }
}

TEST(ProtocolVersionsTest, InitializeAgreesOnlyTheOlderVersionsItNames) {
  struct Case {
    const char* label;
    json params;
    const char* agreed;
  };
  // The four older versions are agreed as asked. Anything else, 2026-07-28 included, falls back to
  // 2025-11-25, the newest of the four.
  const Case cases[] = {
      {"2025-06-18", {{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {"2024-11-05", {{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {"2025-03-26", {{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {"2025-11-25", {{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {"per-request version", {{"protocolVersion", "2026-07-28"}}, "2025-11-25"},
      {"unknown text", {{"protocolVersion", "1999-01-01"}}, "2025-11-25"},
      {"a number", {{"protocolVersion", 20250618}}, "2025-11-25"},
      {"no params", json(), "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(choose_initialize_version(c.params), c.agreed);
  }
}

}  // namespace
}  // namespace halvane
