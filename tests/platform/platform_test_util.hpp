#pragma once
// Small helpers for the platform tests. The temporary folder is the one every
// test program shares.
#include <filesystem>

#include "tests/support/test_support.hpp"

namespace tallyhand::platform::testing {

using TempDir = tallyhand::test::TempDir;

inline unsigned file_mode(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace tallyhand::platform::testing
