#pragma once
// A deterministic generator of Claude Code transcripts for benchmarks and
// checks: `projects/<folder>/<session>.jsonl` files with the line kinds Claude
// Code writes (user prompts with their folder, replies streamed as several
// lines that share one message id and carry `message.usage`, tool calls and
// large tool results, attachments, titles, meta and command lines) and
// subagent transcripts below `<session>/subagents/`. The same options always
// give the same bytes, so figures can be compared between runs; nothing is
// committed, everything is made at run time.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tallyhand::test {

struct CorpusOptions {
    std::uint64_t seed = 20'260'101;
    std::size_t sessions = 3'000;                // main transcripts
    std::uint64_t total_bytes = 1'300ull << 20;  // main and subagent transcripts together
    std::size_t projects = 60;
    double subagent_share = 0.2;    // of the sessions, each with one to three subagent transcripts
    double resumed_share = 0.03;    // sessions that repeat replies of an earlier one
    double synthetic_share = 0.01;  // replies Claude Code makes up itself, model "<synthetic>"
    std::uint64_t now_ms = 0;       // the newest line; sessions spread over the ten days before
    unsigned threads = 4;
};

struct CorpusStats {
    std::size_t files = 0;
    std::size_t subagent_files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t assistant_lines = 0;
    std::vector<std::filesystem::path> paths;  // every transcript written
};

// Writes the corpus below `claude_dir`/projects (made when missing) and sets
// each file's modification time to its last line's time.
CorpusStats write_corpus(const std::filesystem::path& claude_dir, const CorpusOptions& options);

// Appends one more exchange to every `every`-th transcript of `stats` (the
// share of files a busy minute touches); returns the bytes appended.
std::uint64_t append_exchanges(const CorpusStats& stats, std::size_t every, std::uint64_t seed, std::uint64_t at_ms);

// Sets a file's modification time (Unix milliseconds).
void set_file_mtime_ms(const std::filesystem::path& path, std::uint64_t ms);

// A prompt as people type them, of roughly `bytes` bytes, from a word list
// with some non-ASCII words.
std::string corpus_prompt(std::uint64_t seed, std::size_t bytes);

}  // namespace tallyhand::test
