/*
 * Gives tests scratch folders, plain file access, bounded waiting and a view of the log. A log
 * capture and its sink share one store: the sink adds lines under the store's mutex, and readers
 * flush the pipeline, then copy the lines under the same mutex.
 */
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tallyhand::test {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4 up to 32 ms, then stay at 50.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // Catches a condition that came true during the last pause; with a zero limit this is the sole
    // check.
    return done();
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tallyhand-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Runs before the increment descends into the folder, so its entries become reachable.
        // Links are skipped because permissions would follow them and change a target outside this
        // tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(path_, ec);
}

namespace {
class MemorySink final : public log::Sink {
public:
    MemorySink(std::shared_ptr<void> keep, std::mutex* mu, std::vector<std::string>* out)
        : keep_(std::move(keep)), mu_(mu), out_(out) {}
    Result<void> write(std::string_view line) override {
        std::lock_guard lk(*mu_);
        out_->emplace_back(line);
        return {};
    }

private:
    // Shares ownership of the store, so the two raw pointers below stay valid as long as the sink
    // lives.
    std::shared_ptr<void> keep_;
    std::mutex* mu_;
    std::vector<std::string>* out_;
};
}  // namespace

LogCapture::LogCapture(log::Filter filter) : store_(std::make_shared<Store>()) {
    guard_ = log::install(std::make_unique<MemorySink>(store_, &store_->mu, &store_->lines), std::move(filter));
    EXPECT_TRUE(guard_.has_value()) << "another log pipeline is installed";
}

LogCapture::~LogCapture() { guard_.reset(); }

std::vector<std::string> LogCapture::lines() {
    // Must come before the lock: the sink's write takes the same mutex, so draining while holding
    // it could deadlock.
    log::flush();
    std::lock_guard lk(store_->mu);
    return store_->lines;
}

bool LogCapture::contains(std::initializer_list<std::string_view> pieces) {
    for (const auto& line : lines()) {
        bool all = std::all_of(pieces.begin(), pieces.end(),
                               [&](std::string_view p) { return line.find(p) != std::string::npos; });
        if (all) return true;
    }
    return false;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file sets only the failbit of `ss`, so the result is an empty string, not none.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_dir(const fs::path& p) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) names.push_back(e.path().filename().string());
    // Directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tallyhand::test
