// The history index and the cost tally on transcripts the real Claude Code
// wrote: two sessions in two folders, talking to the stand-in model API. The
// tally's price of a reply must equal what Claude Code itself reckons for it
// (its "cost-state" lines), and the history search must find each session by
// its prompt.
#include <gtest/gtest.h>

#include "app/history/history.hpp"
#include "app/history/week_cost.hpp"
#include "core/common/clock.hpp"
#include "core/common/json.hpp"
#include "tests/e2e/claude_run.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::slurp;

namespace {

namespace fs = std::filesystem;

// The total cost Claude Code recorded in a transcript's last "cost-state" line.
std::optional<double> claude_code_cost(const fs::path& transcript) {
    std::optional<double> cost;
    std::istringstream lines(slurp(transcript));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"cost-state\"") == std::string::npos) continue;
        auto v = json::parse(line);
        if (v && v->contains("totalCostUSD")) cost = (*v)["totalCostUSD"].get<double>();
    }
    return cost;
}

}  // namespace

TEST(HistoryAndCostEndToEnd, TranscriptsOfRealSessions) {
    ASSERT_TRUE(test::ensure_claude_installed()) << "could not install the pinned Claude Code from npm";
    const fs::path root = fs::temp_directory_path() / ("history_e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path claude = root / "claude", data = root / "data", home = root / "home";
    const fs::path shop = root / "work" / "shop", blog = root / "work" / "blog";
    for (const auto& d : {claude, data, home, shop, blog}) fs::create_directories(d);

    test::ModelApi api(root);
    ASSERT_GT(api.port, 0) << slurp(api.log);
    ASSERT_TRUE(test::run_claude_print(api, claude, home, shop, "Find the flaky checkout test", root / "one.out"))
        << slurp(root / "one.out") << slurp(api.log);
    ASSERT_TRUE(test::run_claude_print(api, claude, home, blog, "Draft a post about Größe of caches", root / "two.out"))
        << slurp(root / "two.out") << slurp(api.log);

    std::vector<fs::path> transcripts;
    for (const auto& e : fs::recursive_directory_iterator(claude / "projects")) {
        if (e.path().extension() == ".jsonl") transcripts.push_back(e.path());
    }
    ASSERT_EQ(transcripts.size(), 2u);
    std::vector<double> claude_costs;
    for (const auto& t : transcripts) {
        auto cost = claude_code_cost(t);
        ASSERT_TRUE(cost) << "no cost-state line in " << t;
        claude_costs.push_back(*cost);
    }
    ASSERT_EQ(claude_costs[0], claude_costs[1]);

    // The whole run lies in the window of a limit that resets tomorrow.
    disk::RealDisk disk;
    ManualClock clock(unix_now_ms());
    WeekCostTally tally;
    auto sums = tally.pass(disk, claude / "projects", unix_now_ms() + kDayMs, clock, true);
    ASSERT_TRUE(sums);
    // The stand-in answers every request with the same message id, so the two
    // sessions hold one reply twice: it is priced once, as Claude Code prices
    // it in either session.
    EXPECT_EQ(tally.priced_messages().size(), 1u);
    EXPECT_GT(sums->cost_7d_usd, 0.0);
    EXPECT_NEAR(sums->cost_7d_usd, claude_costs[0], 1e-12);
    EXPECT_DOUBLE_EQ(sums->cost_24h_usd, sums->cost_7d_usd);
    ASSERT_EQ(sums->by_model.size(), 1u);
    EXPECT_NE(sums->by_model[0].first, "Other") << "the model id of the replies has a price row";

    HistoryLock history{"history", LockId::history};
    HistoryEnv env{std::make_shared<disk::RealDisk>(), [&] { return std::optional<fs::path>(claude); }, 0, 0};
    auto hits = refresh_history(history, data, {}, env, "FLAKY checkout");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "Find the flaky checkout test");
    EXPECT_EQ(hits[0].matched, "title");
    EXPECT_EQ(hits[0].cwd, shop.string());
    EXPECT_EQ(hits[0].project, "shop");
    hits = refresh_history(history, data, {}, env, "größe blog");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].matched, "folder");
    // A session that is running is not history.
    EXPECT_TRUE(refresh_history(history, data, {hits[0].id}, env, "größe").empty());
    EXPECT_TRUE(fs::exists(data / kHistoryIndexFile));

    std::error_code ec;
    fs::remove_all(root, ec);
}
