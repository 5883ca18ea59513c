#pragma once
// One running copy on this machine: a lock file and a Unix socket.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/single_instance.hpp"

namespace tallyhand::platform {

// A Unix socket per application id and data folder (so an isolated test
// instance never hands over to the user's real one) in a folder only we can
// enter. A lock file held for the primary's whole life decides who is primary,
// so a crashed primary never leaves a stale claim. Connections from another
// user id are refused before a byte is read.
class UnixSocketInstance final : public SingleInstance {
public:
    UnixSocketInstance(std::string app_id, std::filesystem::path data_dir, std::filesystem::path runtime_dir);
    ~UnixSocketInstance() override;
    Result<InstanceRole> claim(const Handover& mine, HandoverCallback on_handover, HandoverAnswer answer = {}) override;
    std::string answer() const override { return answer_; }
    std::filesystem::path socket_path() const;

private:
    struct Server;
    std::string app_id_;
    std::filesystem::path data_dir_;
    std::filesystem::path runtime_dir_;
    std::unique_ptr<Server> server_;
    std::string answer_;
};

// $XDG_RUNTIME_DIR when it is ours and private, else a 0700 folder of our own
// under the temporary folder (refused when someone else owns it).
Result<std::filesystem::path> default_runtime_dir(const Environment& env);

// The wire form, exposed for tests: one hand-over over a connected socket.
Result<void> send_handover(int fd, const Handover& h);
// Refuses a peer whose user id is not `expected_uid`, before reading anything,
// and one that has not sent the whole hand-over within `deadline_ms`.
Result<Handover> receive_handover(int fd, uid_t expected_uid, int deadline_ms = 2000);
// The primary's reply to a hand-over it took: the acknowledgement and its
// answer text (cut to kMaxAnswerBytes).
inline constexpr std::size_t kMaxAnswerBytes = 4096;
Result<void> send_handover_reply(int fd, std::string_view answer);
// The answer after an acknowledgement; empty when the primary sent none.
std::string receive_handover_answer(int fd, int deadline_ms = 2000);

}  // namespace tallyhand::platform
