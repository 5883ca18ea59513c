// The licences page the build embeds: generated from the copyright files of
// the packages the program's libraries come from and from the licence files
// of the packages shipped in the pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/app_config.hpp"
#include "platform/shell/shell.hpp"

using namespace tallyhand;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string escaped(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string licences_page() {
    for (const auto& asset : app::embedded_ui_assets()) {
        if (asset.path != "/licenses.html") continue;
        auto page = platform::decompress_asset(asset);
        return page ? *page : std::string();
    }
    return {};
}

}  // namespace

TEST(LicencesPage, CarriesTheLicenceTextOfEveryLibraryAndPagePackage) {
    const std::string page = licences_page();
    ASSERT_FALSE(page.empty()) << "no /licenses.html among the embedded assets";
    struct Case {
        const char* name;
        fs::path licence;  // whose text the page must hold, escaped for HTML
    } cases[] = {
        {"the session bus library", "/usr/share/doc/libdbus-1-3/copyright"},
        {"zlib, which the HTTP and PNG libraries load", "/usr/share/doc/zlib1g/copyright"},
        {"OpenSSL", "/usr/share/doc/libssl3/copyright"},
        {"ICU", "/usr/share/doc/libicu72/copyright"},
        {"the HTTP client library opened at run time", "/usr/share/doc/libcurl4/copyright"},
        {"the C++ runtime", "/usr/share/doc/libstdc++6/copyright"},
        {"header-only JSON library", "/usr/share/doc/nlohmann-json3-dev/copyright"},
        {"Vite, whose helpers are in the pages", fs::path(TALLYHAND_SOURCE_DIR) / "ui/node_modules/vite/LICENSE.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = read_all(c.licence);
        ASSERT_FALSE(text.empty()) << c.licence;
        EXPECT_NE(page.find("<pre>" + escaped(text) + "</pre>"), std::string::npos);
    }
    // Texts are shown, never interpreted: no raw e-mail address in angle brackets.
    EXPECT_EQ(page.find("<pre>" + read_all("/usr/share/doc/libdbus-1-3/copyright") + "</pre>"), std::string::npos);
    EXPECT_NE(page.find("id=\"lic-deb-libdbus-1-3\""), std::string::npos);
    EXPECT_NE(page.find("href=\"#lic-npm-vite\""), std::string::npos);
    EXPECT_EQ(page.find("<!-- LICENSES -->"), std::string::npos);
}
