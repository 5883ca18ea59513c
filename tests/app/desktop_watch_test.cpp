// The desktop-session watch: the entrypoint pattern in a transcript's tail,
// live and closed sessions, when it publishes, and that an unchanged
// transcript is not read again.
#include <gtest/gtest.h>

#include "app/engine/desktop_watch.hpp"
#include "tests/app/tick_rig.hpp"

namespace tallyhand::app {
namespace {

using test::TickRig;

TEST(Entrypoint, LastMemberOfTheTailExactPatternOnly) {
    TickRig rig;
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> value;
    };
    const std::string filler(262'144, 'x');
    const Case cases[] = {
        {"plain", "{\"entrypoint\":\"claude-desktop\"}\n", "claude-desktop"},
        {"a space after the colon", "{\"entrypoint\": \"claude-desktop\"}\n", std::nullopt},
        {"the last of two wins", "{\"entrypoint\":\"cli\"}\n{\"entrypoint\":\"claude-desktop\"}\n", "claude-desktop"},
        {"the other order", "{\"entrypoint\":\"claude-desktop\"}\n{\"entrypoint\":\"cli\"}\n", "cli"},
        {"no closing quote", "{\"entrypoint\":\"claude-desk", std::nullopt},
        {"beyond the 256 KiB tail", "{\"entrypoint\":\"claude-desktop\"}\n" + filler, std::nullopt},
        {"escapes are not undone", R"({"entrypoint":"a\"b"})", "a\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.disk->add_file("/t/x.jsonl", c.bytes);
        EXPECT_EQ(transcript_entrypoint(*rig.disk, "/t/x.jsonl"), c.value);
    }
    EXPECT_EQ(transcript_entrypoint(*rig.disk, "/t/missing.jsonl"), std::nullopt);
}

TEST(DesktopWatchPass, LiveAndClosedSessions) {
    TickRig rig;
    const std::string desk = "{\"entrypoint\":\"claude-desktop\"}\n";
    rig.add_row("a11e", 1);
    rig.edit("a11e", [](auto& r) { r.transcript_path = "/claude/projects/p/a11e.jsonl"; });
    rig.disk->add_file("/claude/projects/p/a11e.jsonl", desk, 1'000);
    rig.add_row("f0d", 2);  // no path: found by the folder scan
    rig.disk->add_file("/claude/projects/q/f0d.jsonl", "{\"entrypoint\":\"cli\"}\n", 1'000);
    rig.add_row("0b", 3);
    rig.ctx->store.with([&](core::SessionStore& store) {
        for (const char* id : {"c1-de5c", "c1-0057"}) {
            core::ClosedSession c;
            c.id = id;
            c.title = id;
            c.closed_at_ms = TickRig::kNow;
            store.closed.push_back(c);
        }
    });
    rig.disk->add_file("/claude/projects/p/c1-de5c.jsonl", desk, 1'000);
    DesktopWatch watch(rig.ctx, DesktopWatchServices{std::filesystem::path("/claude"), [&] { ++rig.pushes; }, {}});
    watch.pass();
    {
        auto ids = rig.ctx->groupings->desktop_ids();
        EXPECT_EQ(ids,
                  (std::map<std::string, bool>{{"a11e", true}, {"f0d", false}, {"c1-de5c", true}, {"c1-0057", false}}));
    }
    EXPECT_EQ(rig.pushes.load(), 1);
    const auto reads = watch.tail_reads();

    // Nothing changed: no tail read of live transcripts, no push.
    watch.pass();
    EXPECT_EQ(watch.tail_reads(), reads);
    EXPECT_EQ(rig.pushes.load(), 1);

    // Flipping to false is stored without a push; a closed id is never looked up again.
    rig.disk->add_file("/claude/projects/p/a11e.jsonl", desk + "{\"entrypoint\":\"cli\"}\n", 2'000);
    rig.disk->add_file("/claude/projects/p/c1-0057.jsonl", desk, 2'000);
    watch.pass();
    EXPECT_FALSE(rig.ctx->groupings->desktop_ids().at("a11e"));
    EXPECT_FALSE(rig.ctx->groupings->desktop_ids().at("c1-0057"));
    EXPECT_EQ(rig.pushes.load(), 1);

    // Entries of sessions that ended stay.
    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.clear(); });
    watch.pass();
    EXPECT_TRUE(rig.ctx->groupings->desktop_ids().count("a11e"));
}

// A session whose transcript cannot be found is looked for again only once a
// project folder came or changed; the folders are listed once per pass.
TEST(DesktopWatchPass, AMissingTranscriptWaitsForItsProjectFolders) {
    TickRig rig;
    const std::filesystem::path projects = "/claude/projects";
    rig.add_row("a1", 1);
    rig.add_row("b2", 2);
    rig.disk->add_file(projects / "p" / "other.jsonl", "{}\n", 1'000);
    rig.disk->set_mtime_ms(projects / "p", 1'000);
    DesktopWatch watch(rig.ctx, DesktopWatchServices{std::filesystem::path("/claude"), [&] { ++rig.pushes; }, {}});
    watch.pass();
    const std::uint64_t listed = rig.disk->asks_of(projects);
    const std::uint64_t looked = rig.disk->asks_of(projects / "p" / "a1.jsonl");
    for (int i = 0; i < 3; ++i) watch.pass();
    EXPECT_EQ(rig.disk->asks_of(projects), listed + 3) << "one listing a pass, none per session";
    EXPECT_EQ(rig.disk->asks_of(projects / "p" / "a1.jsonl"), looked);

    // The transcript comes, and with it its folder's time moves.
    rig.disk->add_file(projects / "p" / "a1.jsonl", "{\"entrypoint\":\"claude-desktop\"}\n", 2'000);
    rig.disk->set_mtime_ms(projects / "p", 2'000);
    watch.pass();
    EXPECT_TRUE(rig.ctx->groupings->desktop_ids().at("a1"));
    EXPECT_FALSE(rig.ctx->groupings->desktop_ids().count("b2"));
}

}  // namespace
}  // namespace tallyhand::app
