// The cost tally against an independent reckoning: a small generated corpus
// (plus a few odd lines and files) is summed by the C++ tally and by a Python
// script written separately from the rules (tests/reference). Token sums
// must be equal and dollar sums equal to 1e-9 relative.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "app/history/week_cost.hpp"
#include "core/common/datetime.hpp"
#include "core/common/json.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/transcript_corpus.hpp"

using namespace tallyhand;
using namespace tallyhand::app;

namespace {

namespace fs = std::filesystem;

// The corpus, the ManualClock and the script all get this same instant. The 24-hour cut and the
// window are both reckoned from it, so two different values would make the two sums disagree with
// no fault in either.
constexpr std::uint64_t kReferenceNow = 1'800'000'000'000;

// Runs a shell command and returns what it printed on standard output. A command that could not be
// started and one that ended with a non-zero status both come back as nullopt, so a caller cannot
// tell them apart.
std::optional<std::string> run_reference(const std::string& cmd) {
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the child and gives its exit status. Output of a script that stopped
    // halfway is dropped here rather than parsed as a short result.
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// The tolerance is relative to `want`: 200 dollars may differ by 2e-7. The floor of 1e-300 keeps
// the division defined when `want` is 0; then 0 against 0 passes, and practically any other `got`
// fails.
void expect_close(double got, double want, const char* what) {
    const double scale = std::max(std::abs(want), 1e-300);
    EXPECT_LE(std::abs(got - want) / scale, 1e-9) << what << ": " << got << " vs " << want;
}

}  // namespace

// Both sides read the same folder with the same reset time and now. The tally gives dollar sums
// directly, while its token sums are rebuilt here from the observer's counts, as a priced message
// is read only for its time, cost and label.
TEST(WeekCostReference, GeneratedCorpusMatchesTheIndependentScript) {
    test::TempDir dir;
    const fs::path claude = dir / "claude";
    test::CorpusOptions o;
    o.sessions = 60;
    o.total_bytes = 4 << 20;
    o.projects = 6;
    o.now_ms = kReferenceNow;
    o.threads = 2;
    const auto stats = test::write_corpus(claude, o);
    ASSERT_GT(stats.files, 60u);

    // Odd lines and files the generator does not write.
    const fs::path projects = claude / "projects";
    const std::uint64_t reset = kReferenceNow + 2 * kDayMs;
    const std::uint64_t window = reset - kWeekMs;
    const std::string ts = "\"" + format_utc_millis(kReferenceNow - kDayMs) + "\"";
    // Half an hour before the window lies inside the kept hour: m-8 must be priced yet stay out of
    // the sums.
    const std::string early = "\"" + format_utc_millis(window - 30 * 60'000) + "\"";
    // One minute beyond the kept hour, so m-9 must not be priced at all.
    const std::string too_early = "\"" + format_utc_millis(window - 61 * 60'000) + "\"";
    // Each line tries one rule: u-1 falls back to the uuid, u-2 has a numeric id, m-3 has counts
    // that are negative, huge or written as 7.0, m-4 has a usage that is no object, and m-5 names
    // month 13. m-6 comes last because it has no line feed, so it is an unfinished line.
    test::write_file(
        projects / "edge" / "odd.jsonl",
        R"({"timestamp":)" + ts +
            R"(,"uuid":"u-1","message":{"model":"claude-opus-4-1","usage":{"output_tokens":1000}}})"
            "\n"
            R"({"timestamp":)" +
            ts +
            R"(,"uuid":"u-2","message":{"id":9,"usage":{"output_tokens":1000}}})"
            "\n"
            R"({"timestamp":)" +
            ts +
            R"(,"message":{"id":"m-3","model":"claude-haiku-5-5","usage":{"input_tokens":-1,"cache_read_input_tokens":123456789012345678901234567890,"output_tokens":7.0,"cache_creation_input_tokens":100001}}})"
            "\n"
            R"({"timestamp":)" +
            ts +
            R"(,"message":{"id":"m-4","model":"claude-sonnet-4","usage":"none"}})"
            "\n"
            R"({"timestamp":"2026-13-01T00:00:00Z","message":{"id":"m-5","usage":{}}})"
            "\n"
            R"({"timestamp":)" +
            early +
            R"(,"message":{"id":"m-8","model":"claude-opus-4-1","usage":{"output_tokens":10}}})"
            "\n"
            R"({"timestamp":)" +
            too_early +
            R"(,"message":{"id":"m-9","model":"claude-opus-4-1","usage":{"output_tokens":10}}})"
            "\n"
            R"({"timestamp":)" +
            ts + R"(,"message":{"id":"m-6","model":"claude-opus-4-1","usage":{"output_tokens":99}}})");
    // A file last written before the kept hour is not read. Without a set time the file would
    // carry the machine's own clock, which has no relation to kReferenceNow.
    test::set_file_mtime_ms(projects / "edge" / "odd.jsonl", kReferenceNow);
    test::write_file(projects / "a/b/c/d/e/f/g/deep.jsonl",
                     R"({"timestamp":)" + ts +
                         R"(,"message":{"id":"m-7","usage":{"output_tokens":5}}})"
                         "\n");
    // With a fresh write time, the depth is the one thing left that can keep m-7 out: a to g are
    // seven folders, and six are read.
    test::set_file_mtime_ms(projects / "a/b/c/d/e/f/g/deep.jsonl", kReferenceNow);
    fs::create_symlink(stats.paths.front(), projects / "edge" / "link.jsonl");

    // The reset time puts the window's start five days back: some files lie
    // before the kept hour.

    disk::RealDisk disk;
    ManualClock clock(kReferenceNow);
    // Four threads at most, chunks of 64 KiB and one thread per 256 KiB. About 4 MiB of corpus is
    // enough work for all four.
    WeekCostTally tally(WeekCostTally::Options{4, 64 << 10, 256 << 10});
    std::map<std::string, TokenCounts> counts;
    // Must be set before the pass, which is what calls it. A later call for the same id overwrites
    // the earlier counts, and the map has no lock, so this relies on the calls coming one at a
    // time.
    tally.set_observer(
        [&](std::string_view id, const PricedMessage&, const TokenCounts& c) { counts[std::string(id)] = c; });
    auto sums = tally.pass(disk, projects, reset, clock, true);
    ASSERT_TRUE(sums);

    const fs::path script = fs::path(TALLYHAND_SOURCE_DIR) / "tests" / "reference" / "week_cost_reference.py";
    // The script gets the reset time and now as arguments, both in milliseconds, so it need not
    // ask the system clock.
    auto out = run_reference("python3 " + quote(script) + " " + quote(projects) + " " + std::to_string(reset) + " " +
                   std::to_string(kReferenceNow));
    // A machine without python3 fails here instead of skipping: the shell then ends with a
    // non-zero status and run_reference returns nullopt.
    ASSERT_TRUE(out) << "the reference script did not run_reference";
    auto ref = json::parse(*out);
    ASSERT_TRUE(ref) << *out;

    TokenCounts tokens;
    std::uint64_t in_window = 0;
    for (const auto& [id, m] : tally.priced_messages()) {
        // Messages of the kept hour are priced but belong to no sum. One stamped exactly at the
        // window's start counts.
        if (m.timestamp_ms < window) continue;
        ++in_window;
        // at() throws if a message was priced without the observer having been told, which fails
        // the test.
        const TokenCounts& c = counts.at(id);
        tokens.input += c.input;
        tokens.output += c.output;
        tokens.cache_read += c.cache_read;
        tokens.cache_creation += c.cache_creation;
        tokens.cache_creation_1h += c.cache_creation_1h;
    }
    const auto& rt = (*ref)["tokens"];
    // Token counts are whole numbers, so they are compared exactly; the tolerance is for dollars
    // alone.
    EXPECT_EQ(tokens.input, rt["input"].get<std::uint64_t>());
    EXPECT_EQ(tokens.output, rt["output"].get<std::uint64_t>());
    EXPECT_EQ(tokens.cache_read, rt["cache_read"].get<std::uint64_t>());
    EXPECT_EQ(tokens.cache_creation, rt["cache_creation"].get<std::uint64_t>());
    EXPECT_EQ(tokens.cache_creation_1h, rt["cache_creation_1h"].get<std::uint64_t>());
    EXPECT_EQ(in_window, (*ref)["messages"].get<std::uint64_t>());
    // This count includes the kept hour, unlike the one above it, so both limits are checked
    // against the script.
    EXPECT_EQ(tally.priced_messages().size(), (*ref)["priced"].get<std::size_t>());
    // Two empty results would agree with each other; this floor rules that out.
    EXPECT_GT(in_window, 200u) << "the corpus exercises the tally";
    EXPECT_TRUE(tally.priced_messages().count("m-8"));
    EXPECT_FALSE(tally.priced_messages().count("m-9"));
    EXPECT_FALSE(tally.priced_messages().count("m-7")) << "seven levels down";
    EXPECT_LT(in_window, tally.priced_messages().size()) << "some kept messages lie before the window";

    expect_close(sums->cost_7d_usd, (*ref)["cost_7d_usd"].get<double>(), "7 days");
    expect_close(sums->cost_24h_usd, (*ref)["cost_24h_usd"].get<double>(), "24 hours");
    // With equal sizes, and each label found in the script's result below, neither side can hold a
    // model the other lacks.
    ASSERT_EQ(sums->by_model.size(), (*ref)["by_model"].size());
    for (std::size_t i = 0; i < sums->by_model.size(); ++i) {
        const auto& [label, usd] = sums->by_model[i];
        ASSERT_TRUE((*ref)["by_model"].contains(label)) << label;
        expect_close(usd, (*ref)["by_model"][label].get<double>(), label.c_str());
        if (i > 0) {
            // Equal neighbours are allowed, as two models may cost the same.
            EXPECT_GE(sums->by_model[i - 1].second, usd);
        }
    }
}

// The pass reads files on many threads: what it holds afterwards (each
// message's time, cost and model, and the sums down to the last bit) must
// not depend on how many threads read or how the work was cut. Replies
// repeated across files (resumed sessions), one message whose lines are
// spread over files with different prices, models and times, and files larger
// than a worker's share are in the corpus.
TEST(WeekCostTally, TotalsDoNotDependOnTheThreadCount) {
    test::TempDir dir;
    const fs::path claude = dir / "claude";
    test::CorpusOptions o;
    o.sessions = 80;
    o.total_bytes = 6 << 20;
    o.projects = 5;
    o.resumed_share = 0.3;
    o.now_ms = kReferenceNow;
    o.threads = 2;
    (void)test::write_corpus(claude, o);
    const fs::path projects = claude / "projects";
    const std::string ts1 = "\"" + format_utc_millis(kReferenceNow - 3 * kDayMs) + "\"";
    const std::string ts2 = "\"" + format_utc_millis(kReferenceNow - kDayMs) + "\"";
    // Every line carries the same message id, and the closing line feed is needed for the line to
    // be read.
    auto reply = [](const std::string& ts, const char* model, int output) {
        return R"({"timestamp":)" + ts + R"(,"message":{"id":"msg_spread","model":")" + model +
               R"(","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(output) + "}}}\n";
    };
    // Each project folder gets one line of the spread message.
    int k = 0;
    // The folder order is up to the file system, but the highest price is not: k runs from 0 to 4
    // over five folders, giving Opus 100, 200 and 300 output tokens and Haiku 150 and 250.
    for (const auto& folder : fs::directory_iterator(projects)) {
        test::write_file(folder.path() / "spread.jsonl",
                         reply(k % 2 ? ts2 : ts1, k % 2 ? "claude-haiku-4-5" : "claude-opus-4-5", 100 + 50 * k));
        test::set_file_mtime_ms(folder.path() / "spread.jsonl", kReferenceNow);
        ++k;
    }

    disk::RealDisk disk;
    ManualClock clock(kReferenceNow);
    const std::uint64_t reset = kReferenceNow + 2 * kDayMs;
    // The options are the thread limit, the chunk size and the bytes per thread, in that order;
    // zeros leave the choice to the tally.
    struct Run {
        const char* name;
        WeekCostTally::Options options;
    } runs[] = {
        {"one thread", {1, 0, 0}},
        {"two threads, a thread per 64 KiB", {2, 0, 64 << 10}},
        {"eight threads, small chunks, a thread per 16 KiB", {8, 4 << 10, 16 << 10}},
        {"the machine's default", {0, 0, 0}},
    };
    std::optional<WeekCost> first_sums;
    std::map<std::string, std::tuple<std::uint64_t, double, std::string>> first_priced;
    for (const auto& run_reference : runs) {
        SCOPED_TRACE(run_reference.name);
        // A new tally for each run, because a used one would go on from its offsets and read
        // nothing.
        WeekCostTally tally(run_reference.options);
        auto sums = tally.pass(disk, projects, reset, clock, true);
        ASSERT_TRUE(sums);
        std::map<std::string, std::tuple<std::uint64_t, double, std::string>> priced;
        for (const auto& [id, m] : tally.priced_messages()) {
            // The label is stored as text, so the comparison does not rest on how a tally numbers
            // its labels.
            priced[id] = {m.timestamp_ms, m.cost_usd, tally.label(m.label)};
        }
        if (!first_sums) {
            first_sums = *sums;
            first_priced = priced;
            // The first line met gives the time and the model, the highest
            // price wins.
            ASSERT_TRUE(priced.count("msg_spread"));
            // Largest counts of each model: 300 tokens for Opus (k = 4) and 250 for Haiku (k = 3).
            EXPECT_EQ(std::get<1>(priced["msg_spread"]),
                      std::max(usage_cost("claude-opus-4-5", TokenCounts{10, 100 + 50 * 4, 0, 0, 0}),
                               usage_cost("claude-haiku-4-5", TokenCounts{10, 100 + 50 * 3, 0, 0, 0})));
            EXPECT_GT(sums->cost_7d_usd, 0.0);
            continue;
        }
        // No tolerance here: adding doubles in another order can change the last bits, so the
        // tally has to add in an order that threads do not affect.
        EXPECT_EQ(*sums, *first_sums);
        EXPECT_EQ(priced, first_priced);
    }
}

// The corpus that the tally is set against ccusage with leaves out the two
// cases the tools count differently on purpose: a reply repeated under
// another request id, and "<synthetic>" replies. With the shares above zero
// the same scan finds both, so an empty result means they were left out.
TEST(TranscriptCorpus, LeavesOutRepeatedRepliesAndSyntheticOnesWhenAsked) {
    struct Case {
        const char* name;
        double resumed_share;
        double synthetic_share;
        bool expect_cases;
    } cases[] = {
        {"with both", 0.2, 0.05, true},
        {"without both", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::CorpusOptions o;
        o.sessions = 60;
        o.total_bytes = 2 << 20;
        o.projects = 4;
        o.resumed_share = c.resumed_share;
        o.synthetic_share = c.synthetic_share;
        o.now_ms = kReferenceNow;
        o.threads = 2;
        const auto stats = test::write_corpus(dir / "claude", o);
        // Message id to the request ids it was seen under. Several lines of one reply under one
        // request leave a single entry, so only a second request id marks a repeat.
        std::map<std::string, std::set<std::string>> requests;
        std::size_t synthetic = 0, replies = 0;
        for (const auto& path : stats.paths) {
            auto text = test::read_file(path);
            ASSERT_TRUE(text);
            std::string_view rest = *text;
            // The step runs after `continue` too, so skipped lines are also consumed. Text after
            // the last line feed is not looked at.
            for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
                const std::string_view line = rest.substr(0, nl);
                if (line.find("\"usage\"") == std::string_view::npos) continue;
                auto v = json::parse(line);
                ASSERT_TRUE(v) << line;
                const auto& m = (*v)["message"];
                ++replies;
                if (m["model"] == "<synthetic>") ++synthetic;
                requests[m["id"].get<std::string>()].insert((*v)["requestId"].get<std::string>());
            }
        }
        const auto repeated =
            std::count_if(requests.begin(), requests.end(), [](const auto& kv) { return kv.second.size() > 1; });
        // Finding no special cases means something only if many replies were scanned.
        EXPECT_GT(replies, 500u);
        EXPECT_EQ(synthetic > 0, c.expect_cases) << synthetic;
        EXPECT_EQ(repeated > 0, c.expect_cases) << repeated;
    }
}
