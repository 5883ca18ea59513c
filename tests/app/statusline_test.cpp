#include "app/data/statusline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/common/json.hpp"
#include "core/hooks_config.hpp"
#include "platform/launch.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
using tallyhand::test::read_file;
using tallyhand::test::TempDir;
using tallyhand::test::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kDoc =
    "{\n  \"session_id\": \"3f2a9C1e-0b7d-4e1a-9c55-0123456789ab\",\n"
    "  \"cost\": {\"total_cost_usd\": 0.42},\n  \"extra\": [1, 2.50, \"\\u00e9\"]\n}\n";
const std::string kStatusId = "3f2a9C1e-0b7d-4e1a-9c55-0123456789ab";

std::string doc_with_id(const std::string& id_json) { return "{\"session_id\": " + id_json + ", \"x\": 1}"; }

// Runs the capture with the input in a file and the echo collected in another.
struct Run {
    std::string echoed;
};

Run capture(const TempDir& tmp, const std::string& input, bool quiet, const fs::path& data) {
    static fs::path current;
    current = data;
    write_file(tmp / "in", input);
    int in = ::open((tmp / "in").c_str(), O_RDONLY);
    int out = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    capture_statusline_io(in, out, quiet, [] { return current; });
    ::close(in);
    ::close(out);
    return {read_file(tmp / "out").value_or("<none>")};
}

}  // namespace

TEST(StatuslineIds, AcceptsOnlyTheIdAlphabet) {
    const std::pair<std::string, bool> cases[] = {
        {"abc-DEF-0123", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"-", true},
        {"ab/cd", false},
        {"..", false},
        {"ab_cd", false},
        {"abcg", false},
        {"ab\\cd", false},
        {std::string("ab\0cd", 5), false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_session_id(id), ok) << id;
}

TEST(StatuslineFiles, TemporaryNameKeepsTheStem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/statusline/abc.json", "/d/statusline/abc.tmp812-77"},
        {"/d/statusline/_latest.json", "/d/statusline/_latest.tmp812-77"},
        {"/d/a.b.json", "/d/a.b.tmp812-77"},
        {"/d/plain", "/d/plain.tmp812-77"},
    };
    for (const auto& [target, tmp] : cases) EXPECT_EQ(capture_temp_path(target, 812, 77), fs::path(tmp)) << target;
}

// A capture that cannot be written (a folder where the session's file
// should be) saves nothing and says why, on standard error.
TEST(StatuslineCapture, ACaptureThatCannotBeWrittenSaysWhy) {
    TempDir tmp;
    const fs::path dir = tmp / "data" / "statusline";
    fs::create_directories(dir / (kStatusId + ".json") / "inside");
    fs::permissions(tmp / "data", fs::perms::owner_all);
    fs::permissions(dir, fs::perms::owner_all);
    const CaptureSave failed = save_statusline_capture(kDoc, tmp / "data");
    EXPECT_FALSE(failed.saved);
    ASSERT_TRUE(failed.refusal);
    EXPECT_NE(failed.refusal->find("Tallyhand can't save status lines in " + dir.string() + ": "), std::string::npos)
        << *failed.refusal;
    EXPECT_NE(failed.refusal->find("This status line was not saved"), std::string::npos) << *failed.refusal;
}

// Every document is echoed byte for byte whatever it holds; only a JSON
// object with an acceptable text id is saved.
TEST(StatuslineCapture, EchoesEverythingSavesOnlyValidDocuments) {
    const std::pair<std::string, bool> cases[] = {
        {kDoc, true},
        {doc_with_id("\"" + std::string(64, 'f') + "\""), true},
        {doc_with_id("\"" + std::string(65, 'f') + "\""), false},
        {doc_with_id("\"ab/cd\""), false},
        {doc_with_id("\"ab.cd\""), false},
        {doc_with_id("\"ab_cd\""), false},
        {doc_with_id("\"\""), false},
        {doc_with_id("12345"), false},
        {"{\"cost\": 1}", false},
        {"[\"" + kStatusId + "\"]", false},
        {"\"" + kStatusId + "\"", false},
        {kDoc + "trailing", false},
        {"not json at all\n", false},
        {"", false},
    };
    for (const auto& [input, saved] : cases) {
        TempDir tmp;
        auto run = capture(tmp, input, false, tmp / "data");
        EXPECT_EQ(run.echoed, input);
        fs::path dir = tmp / "data" / "statusline";
        if (saved) {
            auto id = json::parse(input).value()["session_id"].get<std::string>();
            EXPECT_EQ(read_file(dir / (id + ".json")), input);
            EXPECT_EQ(read_file(dir / "_latest.json"), input);
            EXPECT_EQ(test::list_dir(dir).size(), 2u) << "no temporary file is left behind";
        } else {
            EXPECT_FALSE(fs::exists(dir)) << input;
        }
    }
}

TEST(StatuslineCapture, QuietSavesWithoutEcho) {
    TempDir tmp;
    auto run = capture(tmp, kDoc, true, tmp / "data");
    EXPECT_EQ(run.echoed, "");
    EXPECT_EQ(read_file(tmp / "data" / "statusline" / (kStatusId + ".json")), kDoc);
    EXPECT_EQ(read_file(tmp / "data" / "statusline" / "_latest.json"), kDoc);
}

TEST(StatuslineCapture, CreatesMissingFoldersAndReplacesWholeFiles) {
    TempDir tmp;
    fs::path data = tmp / "deep" / "er" / "data";
    (void)capture(tmp, kDoc, true, data);
    EXPECT_EQ(fs::status(tmp / "deep").permissions() & fs::perms::all, fs::perms::owner_all)
        << "new folders are owner-only";
    EXPECT_EQ(fs::status(data / "statusline" / "_latest.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    write_file(data / "statusline" / (kStatusId + ".json"), std::string(4096, 'x'));
    (void)capture(tmp, kDoc, true, data);
    EXPECT_EQ(read_file(data / "statusline" / (kStatusId + ".json")), kDoc);
}

TEST(StatuslineCapture, FailedSessionWriteLeavesLatestAlone) {
    TempDir tmp;
    fs::path dir = tmp / "data" / "statusline";
    write_file(dir / "_latest.json", "previous");
    // A folder where the session file should be: the rename over it fails.
    fs::create_directories(dir / (kStatusId + ".json") / "inside");
    (void)capture(tmp, kDoc, false, tmp / "data");
    EXPECT_EQ(read_file(dir / "_latest.json"), "previous");
    EXPECT_EQ(test::list_dir(dir), (std::vector<std::string>{kStatusId + ".json", "_latest.json"}))
        << "the temporary file is removed";
}

TEST(StatuslineCapture, UnwritableFolderIsSilent) {
    TempDir tmp;
    write_file(tmp / "data", "a file where the data folder should be");
    auto run = capture(tmp, kDoc, false, tmp / "data");
    EXPECT_EQ(run.echoed, kDoc);
    EXPECT_EQ(read_file(tmp / "data"), "a file where the data folder should be");
}

TEST(StatuslineCapture, EchoesAnySizeSavesOnlyUpToTheCap) {
    const std::string head = "{\"session_id\": \"" + kStatusId + "\", \"pad\": \"";
    const std::string tail = "\"}";
    auto doc_of_size = [&](std::size_t n) { return head + std::string(n - head.size() - tail.size(), 'p') + tail; };
    const std::pair<std::size_t, bool> cases[] = {
        {kMaxStatuslineCapture, true},
        {kMaxStatuslineCapture + 1, false},
        {5 * kMaxStatuslineCapture + 12345, false},
    };
    for (const auto& [size, saved] : cases) {
        SCOPED_TRACE(size);
        TempDir tmp;
        const std::string doc = doc_of_size(size);
        ASSERT_TRUE(json::parse(doc).ok());
        auto r = capture(tmp, doc, false, tmp / "data");
        EXPECT_EQ(r.echoed.size(), size);
        EXPECT_TRUE(r.echoed == doc);
        EXPECT_EQ(fs::exists(tmp / "data" / kStatuslineDir / (kStatusId + ".json")), saved);
        EXPECT_EQ(fs::exists(tmp / "data" / kStatuslineDir / kLatestCapture), saved);
    }
}

TEST(StatuslineCapture, ClosedInputReadsAsEmptyOtherErrorsStop) {
    EXPECT_EQ(read_all_fd(-1), std::optional<std::string>(""));
    TempDir tmp;
    fs::create_directories(tmp / "folder");
    int fd = ::open((tmp / "folder").c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(read_all_fd(fd), std::nullopt) << "reading a folder fails with EISDIR";
    ::close(fd);
}

// The program itself, as Claude Code starts it: through a shell, with the
// echo piped on to a chained command.
class StatuslineProcess : public testing::Test {
protected:
    platform::RunOutput run(const std::string& script, const std::string& input) {
        platform::LaunchRequest job;
        job.program = "/bin/sh";
        job.args = {"-c", script, TALLYHAND_EXE};
        job.stdin_data = input;
        job.env_set = {{"TALLYHAND_DATA_DIR", data.string()}};
        job.time_limit = std::chrono::seconds(30);
        auto out = platform::launcher().run(job);
        EXPECT_TRUE(out.ok());
        return out.ok() ? *out : platform::RunOutput{};
    }
    TempDir tmp;
    fs::path data = tmp / "data";
};

TEST_F(StatuslineProcess, ChainedRunEchoesSavesAndStaysQuietOnStderr) {
    auto out = run("\"$0\" --statusline | cat", kDoc);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out, kDoc);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(read_file(data / "statusline" / (kStatusId + ".json")), kDoc);
    EXPECT_EQ(read_file(data / "statusline" / "_latest.json"), kDoc);
    EXPECT_EQ(test::list_dir(data), std::vector<std::string>{"statusline"}) << "no logs/ or anything else";
}

TEST_F(StatuslineProcess, LoadsNoLibraryOfTheDesktopProgram) {
    // The loader names every library it maps. The front program answers the
    // status line with the C library alone (and the C++ runtime, built in
    // outside the sanitizer build); everything else is the desktop program's.
    auto out = run("LD_DEBUG=libs \"$0\" --statusline --quiet 2>&1 >/dev/null", kDoc);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_NE(out.out.find("libc.so.6"), std::string::npos) << "the loader reported nothing";
    for (const char* lib : {"libdbus-1.so", "libcurl.so", "libsystemd.so", "libssl.so", "libcrypto.so", "libicu",
                            "libfmt.so", "libqrencode.so", "libsimdjson.so", "libbrotli", "libpng"})
        EXPECT_EQ(out.out.find(lib), std::string::npos) << lib;
    EXPECT_EQ(read_file(data / "statusline" / (kStatusId + ".json")), kDoc);
}

TEST_F(StatuslineProcess, QuietAnywhereAndInvalidInputStillExitZero) {
    const std::pair<const char*, std::string> cases[] = {
        {"\"$0\" --statusline --quiet", ""},
        {"\"$0\" --statusline other --quiet", ""},
    };
    for (const auto& [script, echoed] : cases) {
        auto out = run(script, kDoc);
        EXPECT_EQ(out.exit_code, 0) << script;
        EXPECT_EQ(out.out, echoed) << script;
        EXPECT_EQ(out.err, "") << script;
        EXPECT_EQ(read_file(data / "statusline" / (kStatusId + ".json")), kDoc) << script;
    }
    auto bad = run("\"$0\" --statusline", doc_with_id("\"../x\""));
    EXPECT_EQ(bad.exit_code, 0);
    EXPECT_EQ(bad.out, doc_with_id("\"../x\""));
    EXPECT_EQ(bad.err, "");
}

TEST_F(StatuslineProcess, ClosedStreamsAndAVanishedReaderStillExitZero) {
    // No standard input at all: nothing echoed, nothing saved.
    auto closed = run("\"$0\" --statusline <&-", kDoc);
    EXPECT_EQ(closed.exit_code, 0);
    EXPECT_EQ(closed.out, "");
    EXPECT_FALSE(fs::exists(data / "statusline"));

    // A chained command that ends without reading: the echo meets a broken
    // pipe (the document is larger than a pipe's buffer) and the mode still
    // saves and ends with code 0.
    std::string big = "{\"session_id\": \"" + kStatusId + "\", \"pad\": \"" + std::string(300000, 'p') + "\"}";
    auto rc = run("{ \"$0\" --statusline; echo \"rc=$?\" >&2; } | true", big);
    EXPECT_EQ(rc.err, "rc=0\n");
    EXPECT_EQ(read_file(data / "statusline" / (kStatusId + ".json")), big);
}

// A copy on a data folder of its own names it in the command: the capture goes
// there whatever the session's environment says, and a name that is not a
// full path saves nothing anywhere (never beside wherever Claude Code runs).
TEST_F(StatuslineProcess, NamedDataFolderDecidesWhereTheCaptureGoes) {
    const fs::path own = tmp / "own data";
    const fs::path cwd = tmp / "cwd";
    fs::create_directories(cwd);
    struct Case {
        const char* what;
        std::string args;
        std::optional<fs::path> saved_in;
        std::string err;  // why nothing was saved, on standard error
    };
    const std::string unsaved = " This status line was not saved, so Tallyhand cannot show its figures.\n";
    const Case cases[] = {
        {"a full path", "--data-dir " + tallyhand::core::sh_quote(own.string()), own, ""},
        {"before --quiet or after it", "--quiet --data-dir " + tallyhand::core::sh_quote(own.string()), own, ""},
        {"a relative path", "--data-dir rel", std::nullopt,
         "Tallyhand needs a full path after --data-dir, not \"rel\"." + unsaved},
        {"no path after the option", "--data-dir", std::nullopt,
         "Tallyhand needs a folder after --data-dir." + unsaved},
        {"the folder after an equals sign", tallyhand::core::sh_quote("--data-dir=" + own.string()), own, ""},
        {"two folders",
         "--data-dir " + tallyhand::core::sh_quote(own.string()) + " " +
             tallyhand::core::sh_quote("--data-dir=" + (tmp / "other").string()),
         std::nullopt, "Tallyhand takes --data-dir only once." + unsaved},
        {"a folder that cannot be made", "--data-dir /proc/nope", std::nullopt,
         "Tallyhand can't save status lines in /proc/nope: No such file or directory." + unsaved},
        {"a file", "--data-dir " + tallyhand::core::sh_quote((tmp / "a file").string()), std::nullopt,
         "Tallyhand can't save status lines in " + (tmp / "a file").string() + ": it is not a folder." + unsaved},
    };
    write_file(tmp / "a file", "not a folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(own);
        fs::remove_all(data);
        auto out = run("cd " + tallyhand::core::sh_quote(cwd.string()) + " && \"$0\" --statusline " + c.args, kDoc);
        EXPECT_EQ(out.exit_code, 0);
        if (c.args.find("--quiet") == std::string::npos) {
            EXPECT_EQ(out.out, kDoc) << "the status line is printed either way";
        }
        EXPECT_EQ(out.err, c.err);
        EXPECT_FALSE(fs::exists(data / "statusline")) << "the environment's folder is not the one named";
        EXPECT_TRUE(test::list_dir(cwd).empty());
        if (c.saved_in) {
            EXPECT_EQ(read_file(*c.saved_in / "statusline" / (kStatusId + ".json")), kDoc);
        } else {
            EXPECT_FALSE(fs::exists(own));
        }
        EXPECT_FALSE(fs::exists(tmp / "other"));
    }
}

// The captures tell which sessions run where and what they cost, and a
// capture replaces a file: they go only into a data folder and a
// `statusline/` that are the person's alone, never through a link, and
// through temporary files made there and then under names nobody can
// foretell. Otherwise nothing is written there (another user's folder, a
// link planted at `statusline/`), the person's files stay as they were, the
// status line still prints, and standard error says why a folder was not
// used. A file planted at the name the process id would give the temporary
// file is neither written through nor in the way.
TEST_F(StatuslineProcess, SavesOnlyIntoFoldersThatAreThePersonsAlone) {
    const bool root = ::geteuid() == 0;
    const fs::path captures = data / "statusline";
    const fs::path elsewhere = tmp / "elsewhere";
    const std::string planted_name = kStatusId + ".tmp";
    const std::string unsaved = " This status line was not saved, so Tallyhand cannot show its figures.\n";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> lay_out;
        std::string script;
        std::string err;
    };
    const std::string plain = "\"$0\" --statusline";
    const Case cases[] = {
        {"a data folder another user made", true,
         [&] {
             fs::create_directories(data);
             ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         },
         plain,
         "Tallyhand won't save status lines in " + data.string() +
             ": it belongs to another user (uid 65534), who could read them." + unsaved},
        {"a statusline folder another user made", true,
         [&] {
             fs::create_directories(captures);
             ASSERT_EQ(::chown(captures.c_str(), 65534, 65534), 0);
         },
         plain,
         "Tallyhand won't save status lines in " + captures.string() +
             ": it belongs to another user (uid 65534), who could read them." + unsaved},
        {"a data folder others may write", false,
         [&] {
             fs::create_directories(data);
             fs::permissions(data, fs::perms::all);
         },
         plain,
         "Tallyhand won't save status lines in " + data.string() +
             ": other users can write in it. Make it private with chmod go-w." + unsaved},
        {"a link at statusline/", false,
         [&] {
             fs::create_directories(data);
             fs::create_directory_symlink(elsewhere, captures);
         },
         plain,
         "Tallyhand won't save status lines in " + captures.string() + ": it is a link, not a folder." + unsaved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;  // another user's folder needs root to make
        fs::remove_all(data);
        fs::remove_all(elsewhere);
        // The person's own file where a link could lead a capture.
        write_file(elsewhere / (kStatusId + ".json"), "the person's own file");
        c.lay_out();
        auto out = run(c.script, kDoc);
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.out, kDoc) << "the status line still prints";
        EXPECT_EQ(out.err, c.err);
        EXPECT_EQ(read_file(elsewhere / (kStatusId + ".json")), "the person's own file");
        EXPECT_EQ(test::list_dir(elsewhere), std::vector<std::string>{kStatusId + ".json"});
        if (fs::is_directory(fs::symlink_status(captures))) {
            EXPECT_FALSE(fs::exists(captures / (kStatusId + ".json")));
            EXPECT_FALSE(fs::exists(captures / kLatestCapture));
        }
    }
    {
        SCOPED_TRACE("a file planted at the temporary name");
        fs::remove_all(data);
        fs::create_directories(captures);
        fs::permissions(data, fs::perms::owner_all);
        fs::permissions(captures, fs::perms::owner_all);
        // The shell's process becomes the program: its id named the temporary file.
        const std::string planted = "f=" + tallyhand::core::sh_quote((captures / planted_name).string()) +
                                    "$$; printf planted > \"$f\"; chmod 666 \"$f\"; chown 65534 \"$f\" 2>/dev/null; "
                                    "exec " + plain;
        auto out = run(planted, kDoc);
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(read_file(captures / (kStatusId + ".json")), kDoc);
        EXPECT_EQ(read_file(captures / kLatestCapture), kDoc);
        const auto names = test::list_dir(captures);
        ASSERT_EQ(names.size(), 3u) << "the two captures and the planted file, nothing left over";
        for (const auto& name : names) {
            if (name.rfind(planted_name, 0) != 0) continue;
            EXPECT_EQ(read_file(captures / name), "planted") << "never written through";
            struct stat st {};
            ASSERT_EQ(::stat((captures / name).c_str(), &st), 0);
            if (root) {
                EXPECT_EQ(st.st_uid, 65534u) << "it keeps its owner";
            }
        }
    }
    // The same folders, the person's and closed to others: saved.
    fs::remove_all(data);
    auto out = run(plain, kDoc);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(read_file(captures / (kStatusId + ".json")), kDoc);
    struct stat st {};
    ASSERT_EQ(::stat(captures.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((captures / (kStatusId + ".json")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
