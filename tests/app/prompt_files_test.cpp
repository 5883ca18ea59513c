/*
 * Pins down the files through which prompts and their answers are exchanged: which ids may become
 * file names, the exact bytes written, and what the readers accept. An id is validated before a
 * path is built from it, the text functions produce the content, and the parse functions turn
 * content back into records or an error. Files that have to leave their folder go through
 * quarantine_file, whose fallbacks are tested by making single disk operations fail. Most disk
 * tests run on a MemoryDisk, where a fault is tied to one operation and one path.
 */
#include "app/asks/prompt_files.hpp"

#include <gtest/gtest.h>

#include "tests/support/memory_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

// An id becomes a file name, so it must not be able to leave its folder, name a drive or reach a
// Windows device. Device names match in either letter case and as the whole part before the dot:
// nul.x is refused, while console and com10 pass.
TEST(PromptId, OnlyPlainFileStemsPass) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The lengths 128 and 129 mark the limit from both sides. The entry with a NUL is built with
    // an explicit length of 3, because a plain literal would end at the NUL and test the valid id
    // "a" instead.
    const std::vector<Case> cases = {
        {"ask-1760000000000-0", true},
        {"perm-1760000000000-4242", true},
        {"a", true},
        {"A.b_c-9", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"..x", false},  // hidden names are not prompt files
        {".json", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:x", false},
        {"CON", false},  // Windows devices, whatever the extension
        {"nul.x", false},
        {"com1", false},
        {"LPT9", false},
        {"console", true},
        {"com10", true},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
        {"a*", false},
    };
    for (const auto& c : cases) {
        auto r = validate_prompt_id(c.id);
        EXPECT_EQ(r.ok(), c.ok) << c.id;
        if (!r) {
            EXPECT_EQ(r.error(), "invalid id: " + c.id);
        }
    }
}

// The extension is compared with its letter case and must come last, so a temporary file ending in
// .json.tmp is not taken for a prompt. What remains must be a usable id: nothing before the
// extension, or a byte that is not UTF-8, gives no id.
TEST(PromptId, FileIdsComeFromJsonNamesOnly) {
    EXPECT_EQ(prompt_file_id("/d/perm-1-2.json"), "perm-1-2");
    EXPECT_EQ(prompt_file_id("/d/a.b.json"), "a.b");  // a further dot stays in the id
    EXPECT_EQ(prompt_file_id("/d/a.JSON"), std::nullopt);
    EXPECT_EQ(prompt_file_id("/d/a.json.tmp"), std::nullopt);
    EXPECT_EQ(prompt_file_id("/d/.json"), std::nullopt);
    EXPECT_EQ(prompt_file_id("/d/\xFF.json"), std::nullopt);
}

// Whole texts are compared, so key order, the indent of two spaces and the missing final newline
// all count. Answer files keep a fixed order of their own, while ask files list their keys
// alphabetically.
TEST(PromptFiles, GoldenBytes) {
    EXPECT_EQ(perm_answer_file_text(PermDecision::allow, std::nullopt, 1760000000123),
              "{\n  \"decision\": \"allow\",\n  \"answeredAtMs\": 1760000000123\n}");
    // A reason of nothing but blanks counts as no reason, and its key is left out.
    EXPECT_EQ(perm_answer_file_text(PermDecision::deny, std::string(" \t "), 5),
              "{\n  \"decision\": \"deny\",\n  \"answeredAtMs\": 5\n}");
    EXPECT_EQ(perm_answer_file_text(PermDecision::deny, std::string("Not \"that\" one"), 5),
              "{\n  \"decision\": \"deny\",\n  \"reason\": \"Not \\\"that\\\" one\",\n  \"answeredAtMs\": 5\n}");

    // The literal is split after \xA7 because a hex escape takes in all hex digits that follow,
    // and the next letter, a, is one. The accented letter is written as plain UTF-8, while the
    // line break is escaped.
    EXPECT_EQ(ask_answer_file_text("ask-1-0",
                                   "Oui, \xC3\xA7"
                                   "a\nva",
                                   AnswerKind::option, 9),
              "{\n  \"id\": \"ask-1-0\",\n  \"answer\": \"Oui, \xC3\xA7"
              "a\\nva\",\n  \"kind\": \"option\",\n"
              "  \"answeredAtMs\": 9\n}");

    // A persistent ask has no deadline, which is written as timeoutAtMs 0. Fields that are not set
    // appear as null instead of being left out.
    PendingAsk persistent;
    persistent.id = "ask-1-0";
    persistent.question = "Ship it?";
    persistent.persistent = true;
    EXPECT_EQ(ask_file_text(persistent, 77),
              "{\n"
              "  \"context\": null,\n"
              "  \"createdAtMs\": 77,\n"
              "  \"detail\": null,\n"
              "  \"id\": \"ask-1-0\",\n"
              "  \"options\": null,\n"
              "  \"persistent\": true,\n"
              "  \"project\": null,\n"
              "  \"question\": \"Ship it?\",\n"
              "  \"questions\": null,\n"
              "  \"sessionId\": null,\n"
              "  \"timeoutAtMs\": 0\n"
              "}");

    PendingAsk form;
    form.id = "ask-1-0";
    form.question = "Ship it?";
    form.persistent = false;
    // The file holds the deadline as an absolute time: with creation at 77, 60077 lies 60000 ms
    // later.
    form.deadline_ms = 60'077;
    form.context = "/src/app";
    form.detail = "why";
    form.project = "app";
    form.session_id = "s-1";
    // An empty list is not the same as no list: it is written as [], where the unset options above
    // gave null.
    form.options = std::vector<std::string>{};
    // The second question has no header, and inside a question the key is then left out, unlike
    // the null used for unset fields of the ask itself.
    form.questions = std::vector<core::AskQuestion>{{"Which?", std::string("Pick"), {"a", "b"}, true},
                                                    {"Free?", std::nullopt, {}, false}};
    EXPECT_EQ(ask_file_text(form, 77),
              "{\n"
              "  \"context\": \"/src/app\",\n"
              "  \"createdAtMs\": 77,\n"
              "  \"detail\": \"why\",\n"
              "  \"id\": \"ask-1-0\",\n"
              "  \"options\": [],\n"
              "  \"persistent\": false,\n"
              "  \"project\": \"app\",\n"
              "  \"question\": \"Ship it?\",\n"
              "  \"questions\": [\n"
              "    {\n"
              "      \"header\": \"Pick\",\n"
              "      \"multiSelect\": true,\n"
              "      \"options\": [\n"
              "        \"a\",\n"
              "        \"b\"\n"
              "      ],\n"
              "      \"question\": \"Which?\"\n"
              "    },\n"
              "    {\n"
              "      \"multiSelect\": false,\n"
              "      \"options\": [],\n"
              "      \"question\": \"Free?\"\n"
              "    }\n"
              "  ],\n"
              "  \"sessionId\": \"s-1\",\n"
              "  \"timeoutAtMs\": 60077\n"
              "}");
    // What is written reads back.
    auto back = parse_ask_file(ask_file_text(form, 77));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->questions, form.questions);
    EXPECT_EQ(back->options, std::vector<std::string>{});
    EXPECT_EQ(back->session_id, "s-1");
}

// No field is required, so an empty object is a valid request that equals a default record.
// Strictness applies to the types of known keys and to the JSON itself, while unknown keys are
// ignored.
TEST(PromptFiles, PermissionRequestsReadStrictly) {
    auto empty = parse_perm_file("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, PermFileRecord{});
    // tool_input is a string that itself contains JSON, and it is kept as that text, not parsed.
    // The blanks and line ends after the object are allowed.
    auto full = parse_perm_file(
        R"({"session_id":"s","tool_name":"Bash","tool_input":"{\"command\":\"ls\"}","cwd":"/p","extra":[1]} )"
        "\r\n\t");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (PermFileRecord{"s", "Bash", "{\"command\":\"ls\"}", "/p"}));
    // A background agent's request names the agent.
    auto agents = parse_perm_file(R"({"session_id":"s","tool_name":"Bash","agent_id":"a92af9a0f55b65259"})");
    ASSERT_TRUE(agents) << agents.error();
    EXPECT_EQ(agents->agent_id, "a92af9a0f55b65259");
    // A null session_id or cwd reads as absent, but a null tool_name is refused below.
    EXPECT_EQ(parse_perm_file(R"({"session_id":null,"cwd":null})")->session_id, std::nullopt);

    // A tool_input given as an object fails, as does a repeated key. A form feed is not JSON
    // whitespace, so it counts as trailing text, and a byte-order mark is not skipped.
    const std::vector<std::string> malformed = {
        "",
        "[]",
        "\"text\"",
        R"({"tool_input":{"command":"ls"}})",
        R"({"agent_id":7})",
        R"({"tool_name":null})",
        R"({"tool_name":1})",
        R"({"cwd":true})",
        R"({"tool_name":"a","tool_name":"b"})",
        "{} {}",
        "{} x",
        "{}\f",
        "\xEF\xBB\xBF{}",
        R"({"tool_name":"a")",
    };
    for (const auto& m : malformed) EXPECT_FALSE(parse_perm_file(m)) << m;
}

TEST(PromptFiles, AnswerAndAskFilesReadStrictly) {
    // The kind alone is enough, and a missing answer reads as empty text. An answer that is
    // present must be a string, so null and 3 are refused below, and the kind must match in letter
    // case.
    EXPECT_EQ(*parse_answer_file(R"({"kind":"terminal"})"), (AnswerFile{"", AnswerKind::terminal}));
    EXPECT_EQ(*parse_answer_file(R"({"id":"x","answer":"yes","kind":"form","answeredAtMs":1})"),
              (AnswerFile{"yes", AnswerKind::form}));
    for (const char* m : {R"({"answer":"yes"})", R"({"kind":"Option"})", R"({"kind":"maybe"})", R"({"kind":null})",
                          R"({"kind":"text","answer":null})", R"({"kind":"text","answer":3})", R"([{"kind":"text"}])"})
        EXPECT_FALSE(parse_answer_file(m)) << m;

    auto ask = parse_ask_file(R"({"id":"ask-1-0","question":"Q","persistent":true,"timeoutAtMs":0,"other":{}})");
    ASSERT_TRUE(ask) << ask.error();
    EXPECT_EQ(ask->id, "ask-1-0");
    for (const char* m :
         {R"({"question":"Q"})", R"({"id":""})", R"({"id":"a","options":["x",1]})",
          R"({"id":"a","questions":[{"header":"h"}]})", R"({"id":"a","questions":{}})", R"({"id":"a","detail":5})"})
        EXPECT_FALSE(parse_ask_file(m)) << m;
}

// A decision is reported as saved or comes back as an error, whose text says what happened and
// what to do next.
TEST(PromptFiles, DecisionFileIsWrittenWholeOrRefused) {
    test::MemoryDisk disk;
    EXPECT_TRUE(write_perm_answer(disk, "/d/perm-answers", "perm-1-2", PermDecision::defer, std::nullopt, 3));
    EXPECT_EQ(disk.contents("/d/perm-answers/perm-1-2.json"),
              "{\n  \"decision\": \"defer\",\n  \"answeredAtMs\": 3\n}");

    // Joined to the folder unchecked, this id would name /d/settings.json. The listing of /d
    // afterwards shows that nothing was written there.
    auto bad = write_perm_answer(disk, "/d/perm-answers", "../settings", PermDecision::allow, std::nullopt, 3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid id: ../settings");
    EXPECT_EQ(disk.names("/d"), std::vector<std::string>{"perm-answers"});

    disk.fail(test::MemoryDisk::Op::replace, "/d/perm-answers/p.json", std::errc::read_only_file_system);
    auto failed = write_perm_answer(disk, "/d/perm-answers", "p", PermDecision::allow, std::nullopt, 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Your decision was not saved (Read-only file system (os error 30)), so Claude Code is still waiting "
              "for it. Try again.");
    // A full disk gets a message of its own, because trying again does not help until space is
    // freed.
    disk.fail(test::MemoryDisk::Op::replace, "/d/perm-answers/q.json", std::errc::no_space_on_device);
    failed = write_perm_answer(disk, "/d/perm-answers", "q", PermDecision::allow, std::nullopt, 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Your decision was not saved because the disk that holds Tallyhand's data folder is full, so Claude "
              "Code is still waiting for it. Free some space and decide again.");
}

// The plain name and .1 are both taken, so the file lands under .2 and the earlier ones are not
// overwritten. In a folder that does not exist yet, the plain name is free.
TEST(Quarantine, TakesTheFirstFreeNumberedName) {
    test::MemoryDisk disk;
    disk.add_file("/d/spool-quarantine/bad.json", "1");
    disk.add_file("/d/spool-quarantine/bad.json.1", "2");
    disk.add_file("/d/perms/bad.json", "3");
    quarantine_file(disk, "/d/perms/bad.json", "/d/spool-quarantine");
    EXPECT_FALSE(disk.exists("/d/perms/bad.json"));
    EXPECT_EQ(disk.contents("/d/spool-quarantine/bad.json.2"), "3");

    disk.add_file("/d/perms/new.json", "4");
    quarantine_file(disk, "/d/perms/new.json", "/d/fresh-quarantine");
    EXPECT_EQ(disk.contents("/d/fresh-quarantine/new.json"), "4");
}

// The steps are move, then copy and delete, then delete alone. A failed rename, as between two
// drives, still keeps the bytes, but when the target folder cannot be made the file is removed and
// its content is lost. In both cases it is gone from the folder it came from.
TEST(Quarantine, CopiesWhenTheMoveFailsAndDeletesWhenNothingWorks) {
    test::MemoryDisk disk;
    disk.add_file("/d/answers/a.json", "x");
    disk.fail(test::MemoryDisk::Op::rename, "/d/answers/a.json", std::errc::cross_device_link);
    quarantine_file(disk, "/d/answers/a.json", "/d/q");
    EXPECT_EQ(disk.contents("/d/q/a.json"), "x");
    EXPECT_FALSE(disk.exists("/d/answers/a.json"));

    disk.add_file("/d/answers/b.json", "y");
    disk.fail(test::MemoryDisk::Op::make_dirs, "/d/q2", std::errc::permission_denied);
    quarantine_file(disk, "/d/answers/b.json", "/d/q2");
    EXPECT_FALSE(disk.exists("/d/answers/b.json"));
    EXPECT_FALSE(disk.exists("/d/q2"));
}

// Runs the same move on a real file system, where the source folder must stay behind, empty.
TEST(Quarantine, RealFolderKeepsTheBytes) {
    test::TempDir dir;
    test::write_file(dir / "perms" / "x.json", "not json");
    disk::RealDisk real;
    quarantine_file(real, dir / "perms" / "x.json", dir / "spool-quarantine");
    EXPECT_EQ(test::read_file(dir / "spool-quarantine" / "x.json"), "not json");
    EXPECT_EQ(test::list_dir(dir / "perms"), std::vector<std::string>{});
}

// Two paths match despite different slashes, letter case or a slash at the end, and case is also
// ignored beyond ASCII, as with the accented E. The comparison covers the whole path, so app does
// not match app2.
TEST(SessionFolders, CompareAndLastComponent) {
    EXPECT_TRUE(same_cwd("C:\\Users\\Ann\\Proj\\", "c:/users/ann/proj"));
    EXPECT_TRUE(same_cwd("/Src/\xC3\x89t\xC3\xA9", "/src/\xC3\xA9t\xC3\xA9/"));
    EXPECT_FALSE(same_cwd("/src/app", "/src/app2"));
    // Separators at the end are dropped before the last part is taken, which leaves nothing for
    // the root.
    EXPECT_EQ(last_path_component("C:\\work\\api\\"), "api");
    EXPECT_EQ(last_path_component("/home/ann/web//"), "web");
    EXPECT_EQ(last_path_component("plain"), "plain");
    EXPECT_EQ(last_path_component("/"), "");
}
