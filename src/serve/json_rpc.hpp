#pragma once
// JSON-RPC 2.0 replies as this server writes them. The members come out in
// byte order when written with write_json: {"id","jsonrpc","result"} and
// {"error":{"code","data","message"},"id","jsonrpc"}.
#include <nlohmann/json.hpp>

#include "serve/rpc_error.hpp"

namespace halvane {

// `id` is echoed unchanged, whatever its JSON type.
[[nodiscard]] nlohmann::json make_result_reply(nlohmann::json id, nlohmann::json result);

// "data" is left out when the error has none.
[[nodiscard]] nlohmann::json make_error_reply(nlohmann::json id, const RpcError& error);

}  // namespace halvane
