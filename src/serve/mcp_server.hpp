#pragma once
// The MCP server on standard input and output: reads the agent's lines one
// at a time, answers framing errors, hands requests and cancellations to the
// router, and writes every reply through one writer task.
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/runtime.hpp"
#include "serve/line_reader.hpp"
#include "serve/output_sink.hpp"
#include "serve/router.hpp"

namespace halvane {

// How long request tasks still running at the end of input may take.
inline constexpr std::chrono::seconds kDrainGrace{2};

// Runs the server until the input ends or fails. The loop runs on the
// awaiting coroutine's executor (the main thread under Runtime::run); the
// writer and request tasks run on the runtime's workers. Each line is
// handled completely, including the router's route_request, before the next
// is read.
//
// At the end of input: running tasks get kDrainGrace, those left are
// aborted and waited for, then everything queued is written; gives the
// writer's outcome (its failure is reported only here). On a read failure:
// gives that failure at once, with the tasks aborted but not waited for and
// the writer still running: the writer keeps `output` alive itself, and
// `router` and the runtime must outlive whatever still runs (the process is
// expected to end).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_mcp_server(
    LineReader& input, std::shared_ptr<OutputSink> output, Router& router, Runtime& runtime);

}  // namespace halvane
