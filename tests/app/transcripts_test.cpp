// Finding transcripts the hooks never named, once per session id, and keeping
// AI titles current from the last 128 KiB of each transcript.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/shared/shared_ctx.hpp"
#include "app/history/transcripts.hpp"
#include "core/events.hpp"
#include "tests/app/ctx_support.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

namespace tallyhand::app {
namespace {

namespace fs = std::filesystem;
using test::MemoryDisk;

const fs::path kClaude = "/home/u/.claude";
const fs::path kProjects = kClaude / "projects";

struct TranscriptRig {
    test::CtxRig base;
    std::shared_ptr<SharedCtx> ctx = base.ctx;
    std::shared_ptr<MemoryDisk> disk = std::make_shared<MemoryDisk>();
    TranscriptRig() { ctx->disk = disk; }

    // A row without a transcript path (as one adopted from the registry has). The id is set after
    // reading, as the spool reader would refuse the odd ones the lookup must also pass over.
    void row(const std::string& id, const std::string& transcript = "") {
        std::string path = transcript.empty() ? "" : R"(,"transcript_path":")" + transcript + "\"";
        auto read = core::read_spool_bytes(
            R"({"event":"SessionStart","payload":{"session_id":"0","cwd":"/w/p")" + path + "}}", 1);
        ASSERT_EQ(read.kind, core::SpoolRead::Kind::Event) << read.error.text();
        read.event.session_id = id;
        ctx->store.with([&](core::SessionStore& store) { core::apply_event(store, read.event); });
    }
    std::optional<std::string> path_of(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) { return store.sessions.at(id).transcript_path; });
    }
    std::optional<std::string> ai_title(const std::string& id) {
        return ctx->store.see([&](const core::SessionStore& store) { return store.sessions.at(id).ai_title; });
    }
};

TEST(TranscriptLookup, OneLevelFirstInListingOncePerId) {
    test::LogCapture log;
    TranscriptRig rig;
    rig.disk->add_file(kProjects / "-w-a" / "aa11.jsonl", "{}\n");
    rig.disk->add_file(kProjects / "-w-b" / "aa11.jsonl", "{}\n");
    rig.disk->add_file(kProjects / "-w-c" / "deep" / "bb22.jsonl", "{}\n");
    rig.disk->add_dir(kProjects / "-w-d" / "cc33.jsonl");  // a folder by that name is no transcript
    for (const char* id : {"aa11", "bb22", "cc33", "dd44", "../x", "a.b", "zz"}) rig.row(id);

    find_transcript(*rig.ctx, kClaude);
    EXPECT_EQ(rig.path_of("aa11"), (kProjects / "-w-a" / "aa11.jsonl").string());
    for (const char* id : {"bb22", "cc33", "dd44", "../x", "a.b", "zz"}) EXPECT_FALSE(rig.path_of(id)) << id;
    EXPECT_TRUE(log.contains({"found transcript by session id", "aa11"}));

    // Searched once: a transcript that appears later is not found by the lookup.
    rig.disk->add_file(kProjects / "-w-e" / "dd44.jsonl", "{}\n");
    find_transcript(*rig.ctx, kClaude);
    EXPECT_FALSE(rig.path_of("dd44"));
    EXPECT_EQ(transcript_path_for_id(*rig.disk, kClaude, "dd44"), kProjects / "-w-e" / "dd44.jsonl");
    EXPECT_FALSE(transcript_path_for_id(*rig.disk, kClaude, "../dd44"));
    EXPECT_FALSE(transcript_path_for_id(*rig.disk, std::nullopt, "dd44"));
}

TEST(AiTitle, LatestUsableValueOfTheKey) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"none", R"({"type":"user"})", std::nullopt},
        {"later wins", "{\"aiTitle\":\"First\"}\n{\"aiTitle\":\"Second\"}\n", "Second"},
        {"blank later gives way", "{\"aiTitle\":\"First\"}\n{\"aiTitle\":\"  \"}\n", "First"},
        {"spaces around colon and value", "{\"aiTitle\" \t:\r\n \"  Fix dates  \"}", "Fix dates"},
        {"escapes", R"({"aiTitle":"Say \"hi\" \u00e9"})", "Say \"hi\" \u00e9"},
        {"not a string", "{\"aiTitle\":\"Old\"}{\"aiTitle\":42}", "Old"},
        {"broken escape", "{\"aiTitle\":\"Old\"}{\"aiTitle\":\"bad \\x\"}", "Old"},
        {"unterminated", "{\"aiTitle\":\"Old\"}{\"aiTitle\":\"cut off", "Old"},
        {"key at the very start", "\"aiTitle\":\"Start\"", "Start"},
    };
    for (const auto& c : cases) EXPECT_EQ(latest_ai_title(c.bytes), c.want) << c.what;
}

TEST(AiTitle, ReadFromTheTailOnlyWhenTheFileChanged) {
    TranscriptRig rig;
    const fs::path t = kProjects / "p" / "aa11.jsonl";
    rig.disk->add_file(t, "{\"aiTitle\":\"Parser work\"}\n", 1000);
    rig.row("aa11", t.string());
    find_transcript(*rig.ctx, kClaude);
    EXPECT_EQ(rig.ai_title("aa11"), "Parser work");
    EXPECT_EQ(rig.ctx->store.see([](const core::SessionStore& store) { return store.sessions.at("aa11").title; }),
              "Parser work");

    // Same modification time: not opened again, even though the bytes changed.
    rig.disk->add_file(t, "{\"aiTitle\":\"Unseen\"}\n", 1000);
    find_transcript(*rig.ctx, kClaude);
    EXPECT_EQ(rig.ai_title("aa11"), "Parser work");

    // A big transcript whose only title lies before the last 128 KiB gives none new.
    rig.disk->add_file(t, "{\"aiTitle\":\"Too early\"}\n" + std::string(kAiTitleTailBytes, ' '), 2000);
    find_transcript(*rig.ctx, kClaude);
    EXPECT_EQ(rig.ai_title("aa11"), "Parser work");
    rig.disk->add_file(t, std::string(kAiTitleTailBytes, ' ') + "{\"aiTitle\":\"Dates\"}\n", 3000);
    find_transcript(*rig.ctx, kClaude);
    EXPECT_EQ(rig.ai_title("aa11"), "Dates");

    // A session that leaves the table loses its remembered time.
    EXPECT_EQ(rig.ctx->transcript_reads->title_times().count("aa11"), 1u);
    rig.ctx->store.with([](core::SessionStore& store) { store.sessions.erase("aa11"); });
    find_transcript(*rig.ctx, kClaude);
    EXPECT_EQ(rig.ctx->transcript_reads->title_times().count("aa11"), 0u);
}

}  // namespace
}  // namespace tallyhand::app
