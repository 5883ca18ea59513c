// Reading and writing figures for the shared JSON and text helpers: spool
// files, settings and the history index all go through them.
#include <benchmark/benchmark.h>

#include <string>

#include "core/common/json.hpp"
#include "core/common/text.hpp"

namespace {

// About 1 MiB of hook-event-like objects: the size cap of one spool file.
std::string sample_document() {
    std::string s = "[";
    for (int i = 0; s.size() < (1u << 20); ++i) {
        if (i) s += ",";
        s +=
            R"({"v":1,"session_id":"5f0c2a7e-1b2d-4c3e-9f10-)" + std::to_string(100000 + i) +
            R"(","hook_event_name":"UserPromptSubmit","cwd":"C:\\Users\\dev\\proj","receivedAt":1704448800500,)"
            R"("prompt":"Explain \u00e9 and \ud83d\ude00 in the README, please.","extra":{"claudePid":4242,"ratio":0.25}})";
    }
    return s + "]";
}

void BM_JsonParse1MiB(benchmark::State& state) {
    const std::string doc = sample_document();
    for (auto _ : state) {
        auto v = tallyhand::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParse1MiB)->Unit(benchmark::kMillisecond);

void BM_JsonParseNlohmann1MiB(benchmark::State& state) {
    // Baseline: the library's own parser, which lacks the duplicate-key check.
    const std::string doc = sample_document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParseNlohmann1MiB)->Unit(benchmark::kMillisecond);

void BM_JsonPretty1MiB(benchmark::State& state) {
    const auto v = tallyhand::json::parse(sample_document());
    for (auto _ : state) {
        auto s = tallyhand::json::pretty(*v);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_JsonPretty1MiB)->Unit(benchmark::kMillisecond);

void BM_TruncateTitle(benchmark::State& state) {
    const std::string title =
        "Refactor the spool reader so that \U0001F468\u200D\U0001F469\u200D\U0001F467 e\u0301vents keep their order "
        "across restarts and quarantine works";
    for (auto _ : state) {
        auto s = tallyhand::text::truncate_graphemes(title, 60);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_TruncateTitle);

}  // namespace

BENCHMARK_MAIN();
