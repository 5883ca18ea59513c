// Lines appended while the data folder's disk fills up (a real tmpfs of a few
// pages, full for the kernel's own reasons): a line the disk can take only
// part of is not left torn, and once there is room again the next line
// follows the last whole one.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "app/data/data_dir.hpp"
#include "app/data/logging.hpp"
#include "tests/support/linux/small_disk.hpp"
#include "tests/support/test_support.hpp"

using namespace tallyhand;
using namespace tallyhand::app;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A line that does not divide a page: one of them straddles the page where
// the disk runs out.
std::string line_number(int i) {
    return "2026-01-05T09:14:03.250117Z  INFO line " + std::to_string(1000 + i) + " " + std::string(97, 'x') + "\n";
}

using Append = std::function<bool(const std::string& line)>;

struct Writer {
    const char* what;
    const char* file;  // under the disk's root
    // An appender on a disk whose root is given; it answers false when the
    // disk refused the line.
    std::function<Append(const fs::path& root)> open;
};

TEST(FullDisk, AppendedLinesAreWholeOrNotWritten) {
    const Writer writers[] = {
        {"the log", "logs/tallyhand.log",
         [](const fs::path& root) -> Append {
             auto writer = std::make_shared<RollingLogWriter>(root / "logs", kLogFileName);
             return [writer](const std::string& line) { return static_cast<bool>(writer->write(line)); };
         }},
        {"a record of the data folder", "tray-state.jsonl",
         [](const fs::path& root) -> Append {
             std::shared_ptr<const HeldDataFolder> held = HeldDataFolder::hold(root);
             return [held](const std::string& line) { return held && !held->append_line("tray-state.jsonl", line); };
         }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        test::TempDir at;
        const std::string said = test::on_small_disk(at.path(), 16 * 1024, [&](const fs::path& root) -> std::string {
            // Room taken by something else, given back later.
            {
                std::ofstream filler(root / "filler", std::ios::binary);
                filler << std::string(4096, 'f');
                if (!filler.flush()) return "the filler could not be written";
            }
            const Append append = w.open(root);
            std::string whole;
            int i = 0;
            for (; i < 1000 && append(line_number(i)); ++i) whole += line_number(i);
            if (i == 0 || i == 1000) return "the disk never filled, or took nothing (" + std::to_string(i) + " lines)";
            if (slurp(root / w.file) != whole)
                return "after " + std::to_string(i) + " whole lines the file holds a torn one: ..." +
                       slurp(root / w.file).substr(whole.size() > 60 ? whole.size() - 60 : 0);
            fs::remove(root / "filler");
            if (!append(line_number(i))) return "no line could be written once there was room again";
            whole += line_number(i);
            if (slurp(root / w.file) != whole) return "the line after the room came back did not follow a whole one";
            return {};
        });
        EXPECT_EQ(said, "");
    }
}

}  // namespace
