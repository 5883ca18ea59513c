#pragma once
// The relay: the MCP server Claude Code starts for each session, as its stdio
// entry `tallyhand --mcp-relay <data folder>`. It carries each message between
// Claude Code (standard input and output, one JSON-RPC message a line) and the
// running program's local channel in that data folder (`local_server.hpp`),
// and trusts nothing else: no port, no token, and a listener that is not the
// person's own never gets a byte.
//
// It connects when a message comes and no connection is open, so a session
// started while Tallyhand was quit, or before a restart, asks through the run
// that is there now. Without one it answers by itself at once: `initialize`,
// `ping` and `tools/list` as the program would, and every tool call with an
// error result that says Tallyhand is not running, so the agent asks in the
// terminal. A call whose connection ends before its answer gets such a result
// too; any other request left waiting then is answered as with no program.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "platform/local_channel.hpp"

namespace tallyhand::app::mcp {

inline constexpr const char* kRelayOption = "--mcp-relay";

// What the agent reads when no program of the person's takes the call.
std::string not_running_sentence();
std::string other_user_sentence(const std::filesystem::path& data_dir);
std::string stopped_sentence();

class McpRelay {
public:
    using Connect = std::function<Result<std::unique_ptr<platform::LocalStream>, platform::LocalConnectError>()>;
    // `out` takes each line for Claude Code (without its newline), from any
    // thread, one at a time.
    McpRelay(std::filesystem::path data_dir, std::string version, std::function<void(std::string)> out,
             Connect connect = {});
    ~McpRelay();
    McpRelay(const McpRelay&) = delete;
    McpRelay& operator=(const McpRelay&) = delete;

    // One line from Claude Code.
    void from_client(std::string_view line);
    // Claude Code closed its end: the connection goes (the program withdraws
    // what still waits), and the reader with it.
    void finish();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// `tallyhand --mcp-relay FOLDER` on standard input and output; the exit code.
int run_mcp_relay(const std::vector<std::string>& args);

}  // namespace tallyhand::app::mcp
