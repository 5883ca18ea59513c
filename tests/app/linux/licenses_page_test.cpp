// The licences page the build embeds: generated from the copyright files of
// the packages the program's libraries come from and from the licence files
// of the packages shipped in the pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "app/data/app_config.hpp"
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

// Every embedded asset of the licences page: path -> decompressed body.
std::map<std::string, std::string> licence_assets() {
    std::map<std::string, std::string> out;
    for (const auto& asset : app::embedded_ui_assets()) {
        const std::string path(asset.path);
        if (path != "/licenses.html" && path.rfind("/licenses/", 0) != 0) continue;
        auto body = platform::decompress_asset(asset);
        out[path] = body ? *body : std::string();
    }
    return out;
}

// The section of the list whose heading names `package` among its packages.
std::string section_of(const std::string& page, const std::string& package) {
    for (std::size_t at = page.find("<section id="); at != std::string::npos; at = page.find("<section id=", at + 1)) {
        const auto h2 = page.find("<h2>", at) + 4;
        auto names = page.substr(h2, std::min(page.find(" <small>", h2), page.find("</h2>", h2)) - h2);
        for (std::size_t from = 0;;) {
            const auto comma = names.find(", ", from);
            if (names.substr(from, comma - from) == escaped(package))
                return page.substr(at, page.find("</section>", at) - at);
            if (comma == std::string::npos) break;
            from = comma + 2;
        }
    }
    return {};
}

}  // namespace

TEST(LicencesPage, ListsEveryLibraryAndPagePackageWithItsLicenceTextOnDemand) {
    const auto assets = licence_assets();
    ASSERT_TRUE(assets.count("/licenses.html")) << "no /licenses.html among the embedded assets";
    const std::string& page = assets.at("/licenses.html");
    // The list opens at once: the texts are not in it.
    EXPECT_LT(page.size(), 300u * 1024);
    EXPECT_EQ(page.find("<pre"), std::string::npos);
    struct Case {
        const char* name;
        const char* package;  // named in the heading of its entry
        fs::path licence;     // whose text its linked page must hold, escaped for HTML
    } cases[] = {
        {"the session bus library", "libdbus-1-3", "/usr/share/doc/libdbus-1-3/copyright"},
        {"zlib, which the HTTP and PNG libraries load", "zlib1g", "/usr/share/doc/zlib1g/copyright"},
        {"OpenSSL", "libssl3", "/usr/share/doc/libssl3/copyright"},
        {"ICU", "libicu72", "/usr/share/doc/libicu72/copyright"},
        {"the HTTP client library opened at run time", "libcurl4", "/usr/share/doc/libcurl4/copyright"},
        {"the C++ runtime", "libstdc++6", "/usr/share/doc/libstdc++6/copyright"},
        {"header-only JSON library", "nlohmann-json3-dev", "/usr/share/doc/nlohmann-json3-dev/copyright"},
        {"Vite, whose helpers are in the pages", "vite",
         fs::path(TALLYHAND_SOURCE_DIR) / "ui/node_modules/vite/LICENSE.md"},
    };
    const std::regex link(R"re(href="(licenses/[0-9a-f]{16}(?:-\d+)?\.html)")re");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = read_all(c.licence);
        ASSERT_FALSE(text.empty()) << c.licence;
        const std::string shown = "<pre class=\"whole\">" + escaped(text) + "</pre>";
        // The entry's section links to a text page that shows the text whole.
        const std::string section = section_of(page, c.package);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(section, m, link)) << section;
        ASSERT_TRUE(assets.count("/" + m[1].str())) << m[1];
        const std::string& text_page = assets.at("/" + m[1].str());
        EXPECT_NE(text_page.find(shown), std::string::npos);
        EXPECT_NE(text_page.find("href=\"../licenses.html\""), std::string::npos);
        // Texts are shown, never interpreted: no raw e-mail address in angle brackets.
        if (text.find('<') != std::string::npos) {
            EXPECT_EQ(text_page.find("<pre class=\"whole\">" + text), std::string::npos);
        }
    }
    EXPECT_NE(page.find("id=\"lic-deb-libdbus-1-3\""), std::string::npos);
    EXPECT_NE(page.find("href=\"#lic-npm-vite\""), std::string::npos);
    EXPECT_EQ(page.find("<!-- LICENSES -->"), std::string::npos);

    // Identical texts are stored once, and every stored text is linked from the list.
    std::set<std::string> bodies;
    for (const auto& [path, body] : assets) {
        if (path == "/licenses.html") continue;
        SCOPED_TRACE(path);
        const auto from = body.find("<pre class=\"whole\">");
        ASSERT_NE(from, std::string::npos);
        EXPECT_TRUE(bodies.insert(body.substr(from)).second) << "the same text twice";
        EXPECT_NE(page.find("href=\"" + path.substr(1) + "\""), std::string::npos);
    }
    EXPECT_GE(bodies.size(), 8u);
}
