// The transcript usage reader on large synthetic transcripts: parse speed on
// the 4 MiB blocks that one update reads, the cost of a first look at a huge
// file, and peak memory while a transcript grows to 1 GiB (it must stay flat:
// every update reads at most 4 MiB).
//
// TALLYHAND_BENCH_TRANSCRIPT_MIB sets the size of the growth run (default 1024).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/disk_interface.hpp"
#include "core/usage.hpp"

namespace {
// The real-folder cases read through this machine's files.
const tallyhand::disk::RealDisk real_disk{};
}  // namespace

namespace fs = std::filesystem;
using namespace tallyhand::core;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// One exchange as Claude Code writes it: a user prompt, an assistant reply
// with usage, a tool result.
std::string exchange(int i) {
    const std::string n = std::to_string(i);
    return R"({"type":"user","uuid":"u-)" + n + R"(","message":{"role":"user","content":"Please change file )" + n +
           R"( so the tests pass."},"cwd":"/home/me/work","sessionId":"41cbc5b8"})"
           "\n"
           R"({"type":"assistant","uuid":"a-)" +
           n +
           R"(","message":{"id":"msg_1","role":"assistant","model":"claude-opus","content":[{"type":"text","text":"I will edit the file and run the tests again."},{"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":"/home/me/work/src/a.cpp","old_string":"x","new_string":"y"}}],"usage":{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":45000,"output_tokens":250}}})"
           "\n"
           R"({"type":"user","uuid":"r-)" +
           n + R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
           std::string(1500, 'o') +
           R"("}]}})"
           "\n";
}

std::string block(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += exchange(i);
    return out;
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

fs::path temp(const char* name) {
    return fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
}

void BM_ParseFourMiB(benchmark::State& state) {
    const fs::path p = temp("usage_bench_4m.jsonl");
    const std::string body = block(4 * MiB - 64 * 1024);
    std::ofstream(p, std::ios::binary) << body;
    for (auto _ : state) {
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        benchmark::DoNotOptimize(u.total_tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    fs::remove(p);
}

void BM_FirstLookAtHugeFile(benchmark::State& state) {
    const fs::path p = temp("usage_bench_huge.jsonl");
    {
        std::ofstream out(p, std::ios::binary);
        out << "";
    }
    fs::resize_file(p, 1024 * MiB);  // sparse front
    std::ofstream(p, std::ios::binary | std::ios::app) << "\n" << block(MiB);
    for (auto _ : state) {
        TranscriptUsage u;
        update_transcript_usage(real_disk, u, p);
        benchmark::DoNotOptimize(u.total_tokens);
    }
    fs::remove(p);
}

// Appends 4 MiB at a time and updates after each append, as the engine does
// while a session writes; reports throughput and the process's peak memory.
void BM_GrowToOneGiB(benchmark::State& state) {
    std::size_t total_mib = 1024;
    if (const char* v = std::getenv("TALLYHAND_BENCH_TRANSCRIPT_MIB")) total_mib = std::max(4, std::atoi(v));
    const fs::path p = temp("usage_bench_grow.jsonl");
    const std::string chunk = block(4 * MiB - 64 * 1024);
    const long rss_before = peak_rss_kib();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        std::ofstream(p, std::ios::binary | std::ios::trunc).close();
        TranscriptUsage u;
        bytes = 0;
        std::ofstream out(p, std::ios::binary | std::ios::app);
        while (bytes < total_mib * MiB) {
            state.PauseTiming();
            out << chunk;
            out.flush();
            bytes += chunk.size();
            state.ResumeTiming();
            update_transcript_usage(real_disk, u, p);
        }
        benchmark::DoNotOptimize(u.total_tokens);
        if (u.approximate || u.offset != bytes) state.SkipWithError("growth run lost lines");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["file_MiB"] = static_cast<double>(bytes) / MiB;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
    fs::remove(p);
}

}  // namespace

BENCHMARK(BM_ParseFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstLookAtHugeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowToOneGiB)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
