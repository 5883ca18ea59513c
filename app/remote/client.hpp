#pragma once
// The remote client's connection: one task, for the whole run, that keeps a
// connection to the paired PC (or to the PC whose code was just entered),
// cycling its addresses and backing off after failed passes.
//
// A connection pings every 30 s and ends after 70 s with no frame received
// (sending does not count), so a path that swallows every byte ends the link
// on both PCs. Passes over the addresses pause 2, 4, ... up to 60 s; a PC that
// answered with another certificate is knocked on only at the slowest pace
// until the person pairs again.
#include <filesystem>
#include <memory>
#include <string>

#include "app/remote/state.hpp"

namespace tallyhand::app::remote {

// How one connection ended.
struct ConnectionEnd {
    enum class Kind { failed, lost, stopped, restarted } kind = Kind::failed;
    std::string reason;  // for `failed`
};

// Reads remote.json, builds the record and starts the link task on a runtime
// of its own (one thread, "tallyhand-remote"), paired or not. Never fails: an
// unusable file gives an unpaired link; a runtime that cannot start is logged
// and leaves the link without a task.
std::shared_ptr<RemoteLink> open_remote_link(const std::filesystem::path& data_dir, std::shared_ptr<RemoteHost> host,
                                             RemoteLinkOptions options = {});

// "Can't reach {pc} ({reason})" and the other sentences of the task.
std::string cant_reach_text(const std::string& pc, const std::string& reason);
std::string couldnt_reach_pairing_text(const std::string& reason);
std::string lost_text(const std::string& pc);
inline constexpr std::string_view kDroppedText = "The connection dropped. Check on the PC whether it went through.";
inline constexpr std::string_view kCertificateChanged = "this isn't the paired PC (certificate changed)";
inline constexpr std::string_view kTlsEof = "tls handshake eof";

}  // namespace tallyhand::app::remote
