// The seven-day cost pass as one command, for comparing it with another tool
// under `/usr/bin/time` (bench/ccusage/compare.sh):
//
//   week_cost_totals generate DIR MIB [SESSIONS]
//       writes a generated corpus of Claude Code transcripts to DIR/claude,
//       without the lines the two tools are known to count differently
//   week_cost_totals pass CLAUDE_DIR WINDOW_START_MS THREADS
//       one first pass of the tally over CLAUDE_DIR/projects with the window
//       starting at WINDOW_START_MS, then per model label the tokens and the
//       cost of the messages in the window, tab-separated
//   week_cost_totals labels MODEL...
//       each model id and the label the tally files it under
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>

#include "app/history/model_prices.hpp"
#include "app/history/week_cost.hpp"
#include "core/common/clock.hpp"
#include "tests/support/transcript_corpus.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

// The generated corpus's newest line, as the benchmarks use it.
constexpr std::uint64_t kNowMs = 1'800'000'000'000;

int usage() {
    std::fprintf(stderr,
                 "usage: week_cost_totals generate DIR MIB [SESSIONS]\n"
                 "       week_cost_totals pass CLAUDE_DIR WINDOW_START_MS THREADS\n"
                 "       week_cost_totals labels MODEL...\n");
    return 2;
}

std::uint64_t number(const char* s) { return std::strtoull(s, nullptr, 10); }

int generate(int argc, char** argv) {
    if (argc < 4) return usage();
    tallyhand::test::CorpusOptions o;
    o.total_bytes = number(argv[3]) << 20;
    if (argc > 4) o.sessions = number(argv[4]);
    o.now_ms = kNowMs;
    o.threads = 8;
    // Without the two cases where the tally and ccusage count differently on
    // purpose, so that their totals must be equal: a reply repeated by a
    // resumed session under another request id (ccusage counts it again, the
    // tally once) and a "<synthetic>" reply (ccusage leaves it out, the tally
    // files it under "Other").
    o.resumed_share = 0;
    o.synthetic_share = 0;
    const auto stats = tallyhand::test::write_corpus(std::filesystem::path(argv[2]) / "claude", o);
    std::printf("%zu files, %.1f MiB\n", stats.files, static_cast<double>(stats.bytes) / (1 << 20));
    return 0;
}

struct Totals {
    TokenCounts tokens;
    double cost = 0;
    std::uint64_t messages = 0;
};

int pass(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::filesystem::path claude = argv[2];
    const std::uint64_t window_start = number(argv[3]);
    const auto threads = static_cast<unsigned>(number(argv[4]));
    // Left to the system at exit: the running program keeps its tally for
    // its whole life, so freeing a million entries one by one is no part of
    // the pass this times.
    WeekCostTally& tally = *new WeekCostTally(WeekCostTally::Options{threads, 0, 0});
    // The counts that priced each message: the tally keeps only the price.
    // The id handed over is the tally's own key, which stays where it is for
    // the whole pass, so its address names the message without a copy: the
    // comparison times the pass, not a second table of ids.
    auto& counts = *new std::unordered_map<const char*, TokenCounts>;
    tally.set_observer([&](std::string_view id, const PricedMessage&, const TokenCounts& c) {
        counts.insert_or_assign(id.data(), c);
    });
    disk::RealDisk disk;
    ManualClock clock(window_start + kWeekMs);
    if (!tally.pass(disk, claude / "projects", window_start + kWeekMs, clock, true)) {
        std::fprintf(stderr, "the pass published nothing\n");
        return 1;
    }
    std::map<std::string, Totals> by_label;
    for (const auto& [id, m] : tally.priced_messages()) {
        if (m.timestamp_ms < window_start) continue;  // kept for the window's hour of slack, not counted
        Totals& t = by_label[tally.label(m.label)];
        const TokenCounts& c = counts[id.data()];
        t.tokens.input += c.input;
        t.tokens.output += c.output;
        t.tokens.cache_creation += c.cache_creation;
        t.tokens.cache_read += c.cache_read;
        t.cost += m.cost_usd;
        ++t.messages;
    }
    std::printf("label\tinput\toutput\tcache_creation\tcache_read\tcost_usd\tmessages\n");
    for (const auto& [label, t] : by_label) {
        std::printf(
            "%s\t%llu\t%llu\t%llu\t%llu\t%.6f\t%llu\n", label.c_str(), static_cast<unsigned long long>(t.tokens.input),
            static_cast<unsigned long long>(t.tokens.output), static_cast<unsigned long long>(t.tokens.cache_creation),
            static_cast<unsigned long long>(t.tokens.cache_read), t.cost, static_cast<unsigned long long>(t.messages));
    }
    return 0;
}

int labels(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) std::printf("%s\t%s\n", argv[i], model_label(argv[i]).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "generate") return generate(argc, argv);
    if (cmd == "pass") return pass(argc, argv);
    if (cmd == "labels") return labels(argc, argv);
    return usage();
}
