// The pages through which the desktop's opener opens our windows: kept where
// only the person can write and out of the data folder's disk, never reached
// through a link, and written once, so a full disk does not keep a window
// from opening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/start/opener_pages.hpp"
#include "tests/support/linux/small_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

const std::string kPopupPage = "http://127.0.0.1:41234/popup.html#popup." + std::string(64, 'a');
const std::string kAskPage = "http://127.0.0.1:41234/ask.html#ask." + std::string(64, 'b');

std::string page_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct stat page_facts(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(OpenerPages, KeptInAPrivateFolderOfTheRuntimeFolderAndWrittenOnce) {
    test::TempDir runtime, data;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    const OpenerPages pages(runtime.path(), data.path());
    EXPECT_EQ(pages.folder().parent_path(), runtime.path());
    EXPECT_TRUE(pages.folder().filename().string().starts_with("tallyhand-pages-")) << pages.folder();
    EXPECT_EQ(OpenerPages(runtime.path(), data.path() / "other").folder().parent_path(), runtime.path());
    EXPECT_NE(OpenerPages(runtime.path(), data.path() / "other").folder(), pages.folder())
        << "each data folder's copy has its own";

    auto popup = pages.page("open.html", kPopupPage);
    ASSERT_TRUE(popup) << popup.error();
    EXPECT_EQ(*popup, pages.folder() / "open.html");
    EXPECT_NE(page_text(*popup).find("content=\"0;url=" + kPopupPage + "\""), std::string::npos) << page_text(*popup);
    EXPECT_EQ(page_facts(pages.folder()).st_mode & 0777, 0700u);
    EXPECT_EQ(page_facts(*popup).st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_empty(data.path())) << "nothing in the data folder";

    // The same address again: the page as it stands. Another: written anew.
    const auto first = page_facts(*popup);
    ASSERT_TRUE(pages.page("open.html", kPopupPage));
    EXPECT_EQ(page_facts(*popup).st_ino, first.st_ino) << "not written again";
    auto ask = pages.page("open-ask.html", kAskPage);
    ASSERT_TRUE(ask) << ask.error();
    ASSERT_TRUE(pages.page("open.html", kAskPage));
    EXPECT_NE(page_text(*popup).find(kAskPage), std::string::npos);
    // A folder that was left open to others is made the person's alone again.
    fs::permissions(pages.folder(), fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(pages.page("open.html", kPopupPage));
    EXPECT_EQ(page_facts(pages.folder()).st_mode & 0777, 0700u);
    EXPECT_EQ(pages.on_data_folder_disk(), page_facts(runtime.path()).st_dev == page_facts(data.path()).st_dev);

    // Only our own loopback address, and nothing that would be markup.
    for (std::string bad : {std::string("http://example.com/#ab"), std::string("http://127.0.0.1:1/#a\"><script>"),
                            std::string("file:///etc/passwd")})
        EXPECT_FALSE(pages.page("open.html", bad)) << bad;
}

TEST(OpenerPages, NeverFollowAnotherFolderPutInTheirPlace) {
    test::TempDir runtime, data, elsewhere;
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    const OpenerPages pages(runtime.path(), data.path());
    fs::create_directory_symlink(elsewhere.path(), pages.folder());
    auto page = pages.page("open.html", kPopupPage);
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().find("could not be written"), std::string::npos) << page.error();
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing written through the link";

    // A page at the name that is a link is replaced, never written through.
    fs::remove(pages.folder());
    ASSERT_TRUE(pages.page("open.html", kPopupPage));
    const fs::path target = elsewhere.path() / "target.html";
    std::ofstream(target) << "theirs";
    fs::remove(pages.folder() / "open.html");
    fs::create_symlink(target, pages.folder() / "open.html");
    ASSERT_TRUE(pages.page("open.html", kPopupPage));
    EXPECT_EQ(page_text(target), "theirs");
    EXPECT_TRUE(S_ISREG(page_facts(pages.folder() / "open.html").st_mode));
}

// Without a runtime folder the pages stand in the data folder: written once,
// they still open their windows when its disk is full.
TEST(OpenerPages, WrittenOnceTheyOpenOnAFullDisk) {
    test::TempDir at;
    const std::string said = test::on_small_disk(at.path(), 16 * 1024, [](const fs::path& root) -> std::string {
        const OpenerPages pages(std::nullopt, root);
        if (pages.folder() != root || !pages.on_data_folder_disk()) return "the pages are not in the data folder";
        auto first = pages.page("open.html", kPopupPage);
        if (!first) return "the first page could not be written: " + first.error();
        {
            std::ofstream filler(root / "filler", std::ios::binary);
            for (int i = 0; i < 1024 && filler; ++i) filler << std::string(1024, 'f');
        }
        auto again = pages.page("open.html", kPopupPage);
        if (!again) return "a page written before the disk filled is refused: " + again.error();
        auto fresh = pages.page("open-ask.html", kAskPage);
        if (fresh) return "a page was written on a full disk";
        if (fresh.error().find("No space left on device") == std::string::npos)
            return "the sentence does not say the disk is full: " + fresh.error();
        return {};
    });
    EXPECT_EQ(said, "");
}

}  // namespace
