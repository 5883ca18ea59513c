#pragma once
// Helpers shared by every test program: a private temporary folder, a guard
// that sets or clears an environment variable for one test, a log capture and
// the one way a test waits for something another thread or process does.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/clock.hpp"
#include "core/common/disk_interface.hpp"
#include "core/common/log.hpp"

namespace tallyhand::test {

// This machine's files, for the cases that lay out a real folder.
inline disk::RealDisk real_disk{};

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

private:
    std::filesystem::path path_;
};

// Installs the process-wide log pipeline with a sink that keeps every line in
// memory. Only one can live at a time (as with any pipeline).
class LogCapture {
public:
    explicit LogCapture(log::Filter filter = log::Filter(log::Level::Trace));
    ~LogCapture();
    bool installed() const { return guard_.has_value(); }
    // Every line so far, after draining the queue.
    std::vector<std::string> lines();
    // True when some line contains every one of the given pieces.
    bool contains(std::initializer_list<std::string_view> pieces);

private:
    struct Store {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Store> store_;
    std::optional<log::Guard> guard_;
};

// How long a test waits for something that should happen at once: long, because
// the machine may be loaded far past its cores, and a test that passes only
// waits as long as the thing takes.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Asks `done` again and again until it holds (true) or `limit` has passed
// (false, after one last look). The pauses grow from 1 ms to 50 ms, so a quick
// answer is seen at once and a slow one costs little.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// Whole contents of a file; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& p);
// Writes a file directly (no temporary file), creating missing folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Names of the entries of a folder, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& p);

// A clock that reads a test's manual clock, for the session table, which owns
// its clock: the table and the code under test then see the same time.
class ClockRef final : public Clock {
public:
    explicit ClockRef(const ManualClock& c) : c_(c) {}
    std::uint64_t now_ms() const override { return c_.now_ms(); }

private:
    const ManualClock& c_;
};

}  // namespace tallyhand::test
