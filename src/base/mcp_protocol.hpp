#pragma once
// The words of the Model Context Protocol that this program speaks on both of
// its sides: to the agent on standard input and output, and to the seat.
#include <array>
#include <string_view>

namespace halvane::mcp {

// Protocol versions, exact texts.
inline constexpr std::string_view kVersion2024_11_05 = "2024-11-05";
inline constexpr std::string_view kVersion2025_03_26 = "2025-03-26";
inline constexpr std::string_view kVersion2025_06_18 = "2025-06-18";
inline constexpr std::string_view kVersion2025_11_25 = "2025-11-25";
// Carried in every request's _meta instead of being agreed by initialize.
inline constexpr std::string_view kPerRequestVersion = "2026-07-28";

// Every version the server takes, in the order replies list them.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {
    kPerRequestVersion, kVersion2024_11_05, kVersion2025_03_26, kVersion2025_06_18,
    kVersion2025_11_25};
// What initialize agrees when the client asks for anything but the older
// versions below.
inline constexpr std::string_view kDefaultAgreedVersion = kVersion2025_11_25;
inline constexpr std::array<std::string_view, 3> kOlderAgreeableVersions = {
    kVersion2024_11_05, kVersion2025_03_26, kVersion2025_06_18};
// The agreed versions whose clients read a result's "structuredContent".
inline constexpr std::array<std::string_view, 2> kStructuredContentVersions = {kVersion2025_06_18,
                                                                               kVersion2025_11_25};

// The seat is spoken to in the per-request version, whatever the agent agreed.
inline constexpr std::string_view kSeatProtocolVersion = kPerRequestVersion;

// _meta keys.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// Every result of the per-request version says what kind it is.
inline constexpr std::string_view kResultTypeKey = "resultType";
inline constexpr std::string_view kCompleteResultType = "complete";

// The caching hints of a per-request version result. Private: what the seat
// tells its agent may be the person's own. No lifetime: a discover that could
// not reach the seat says so in its instructions, and a client keeping that
// would keep the failure too.
inline constexpr std::string_view kCacheScopeKey = "cacheScope";
inline constexpr std::string_view kTtlKey = "ttlMs";
inline constexpr std::string_view kPrivateCacheScope = "private";
inline constexpr int kNoCacheLifetimeMs = 0;

// Methods and notifications.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kServerDiscover = "server/discover";
inline constexpr std::string_view kToolsList = "tools/list";
inline constexpr std::string_view kToolsCall = "tools/call";
inline constexpr std::string_view kCancelledNotification = "notifications/cancelled";

}  // namespace halvane::mcp
