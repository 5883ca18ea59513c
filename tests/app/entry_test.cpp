#include "app/entry.hpp"

#include <gtest/gtest.h>

using namespace tallyhand::app;

TEST(EntryArguments, StatusLineModeAndQuietFlag) {
    struct Case {
        std::vector<std::string> args;
        bool statusline;
        bool quiet;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"--statusline"}, true, false},
        {{"--statusline", "x", "--quiet"}, true, true},
        {{"--quiet", "--statusline"}, false, true},
        {{"--StatusLine"}, false, false},
        {{"--statusline=1"}, false, false},
        {{"tallyhand://session/abc"}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_statusline_mode(c.args), c.statusline) << testing::PrintToString(c.args);
        EXPECT_EQ(has_quiet_flag(c.args), c.quiet) << testing::PrintToString(c.args);
    }
}
