#pragma once
// Sessions that were running before the program started sent no hook event
// the spool still holds. At start the engine finds them from the transcripts
// written in the last 6 hours and from Claude Code's registry files, retires
// the adopted rows nothing confirms as running, and turns what was open when
// the machine last restarted (the open-sessions snapshot and the registry
// files from before the boot) into Recently closed entries marked `restart`.
//
// The transcript scan reads folders and files without holding `store`: it
// takes the known ids first and adopts its finds in one short hold at the
// end, so commands are never blocked behind a scan of thousands of files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/registry.hpp"

namespace tallyhand::app {

struct SharedCtx;
struct TickServices;

inline constexpr std::uint64_t kTranscriptAgeWindowMs = 21'600'000;
inline constexpr std::uint64_t kColdWorkingThresholdMs = 30'000;
inline constexpr std::uint64_t kSameClosingMs = 300'000;

struct ColdStartCandidate {
    std::string id;
    std::string transcript;
    std::string title;
    std::optional<std::string> cwd;
    std::uint64_t mtime = 0;
    core::Status status = core::Status::Idle;
};

struct RegistrySplit {
    std::vector<core::RegistryEntry> live;
    std::vector<core::RegistryEntry> stale;
};

// The number of sessions adopted.
std::size_t discover_transcript_sessions(SharedCtx& ctx, const TickServices& s);
RegistrySplit discover_registry_sessions(SharedCtx& ctx, const TickServices& s);
void retire_unconfirmed_sessions(SharedCtx& ctx, const TickServices& s, const std::vector<core::RegistryEntry>& live);
void carry_over_restart_sessions(SharedCtx& ctx, const TickServices& s, const std::vector<core::RegistryEntry>& stale);

// The start-up steps in order: transcripts, registry, transcript lookup,
// retiring, then the carry-over.
void discover_and_carry_over(SharedCtx& ctx, const TickServices& s);

}  // namespace tallyhand::app
