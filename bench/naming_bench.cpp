// Titles from very long texts: a prompt of a megabyte cleaned into a title
// (the cost must not grow with the prompt: only the clusters the title keeps
// are segmented), and the first prompt of a transcript whose first line is
// 50 MB (read up to 1 MiB, then skipped). Peak memory is printed with the
// transcript figure.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/disk_interface.hpp"
#include "core/naming.hpp"

namespace fs = std::filesystem;
using namespace tallyhand;
using namespace tallyhand::core;

namespace {

std::string prompt_of(std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += "Please look at the failing test in tests/core and tell me why it fails. ";
    s.resize(bytes);
    return s;
}

void BM_CleanTitle(benchmark::State& state) {
    const std::string prompt = prompt_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(clean_title(prompt));
    state.SetLabel(std::to_string(state.range(0)) + " bytes");
}

void BM_FirstPromptAfterAHugeLine(benchmark::State& state) {
    const fs::path p = fs::temp_directory_path() / ("naming_bench-" + std::to_string(::getpid()) + ".jsonl");
    {
        std::ofstream out(p, std::ios::binary);
        // Written in pieces, so the peak memory printed is the reader's.
        const std::string piece(1u << 20, 'x');
        out << R"({"type":"user","message":{"content":")";
        for (int i = 0; i < 50; ++i) out << piece;
        out << "\"}}\n";
        out << R"({"type":"user","message":{"content":"the real first prompt"}})"
            << "\n";
    }
    const disk::RealDisk disk;
    for (auto _ : state) benchmark::DoNotOptimize(first_prompt_from_transcript(disk, p));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    fs::remove(p);
}

}  // namespace

BENCHMARK(BM_CleanTitle)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstPromptAfterAHugeLine)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
