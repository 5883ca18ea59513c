#include "app/start/opener_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "app/desktop/links.hpp"
#include "app/desktop/notify.hpp"
#include "core/common/fs.hpp"

namespace tallyhand::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPageNotWritten = "The page that opens Tallyhand could not be written: ";

// A descriptor closed when it goes.
struct PageFd {
    int fd = -1;
    explicit PageFd(int f) : fd(f) {}
    ~PageFd() {
        if (fd >= 0) ::close(fd);
    }
    PageFd(const PageFd&) = delete;
    PageFd& operator=(const PageFd&) = delete;
};

std::string page_errno_sentence(int e) { return std::string(kPageNotWritten) + std::strerror(e) + "."; }

std::string pages_folder_name(const fs::path& data_dir) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(data_dir, ec);
    if (ec) canon = data_dir;
    const std::string text = canon.string();
    const auto hash = fnv1a64(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("tallyhand-pages-") + hex;
}

// Whether the open file `fd` already is the page: a regular file of this
// user's alone, with one name, holding exactly `body`.
bool page_holds(int fd, std::string_view body) {
    struct stat st {};
    if (disk::mine(fd) || ::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 ||
        static_cast<std::size_t>(st.st_size) != body.size())
        return false;
    std::string text(body.size(), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return text == body;
}

}  // namespace

std::string forwarding_page(const std::string& url) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           url +
           "\"><title>Tallyhand</title>"
           "</head><body><p><a href=\"" +
           url + "\">Open Tallyhand</a></p></body></html>\n";
}

OpenerPages::OpenerPages(std::optional<fs::path> runtime, fs::path data_dir)
    : folder_(runtime ? *runtime / pages_folder_name(data_dir) : data_dir),
      data_dir_(std::move(data_dir)),
      own_folder_(runtime.has_value()) {}

Result<fs::path> OpenerPages::page(const std::string& file_name, const std::string& url) const {
    // The address is ours ("http://127.0.0.1:<port>/…#<token>"); anything
    // else would be markup in the page.
    if (!url.starts_with("http://127.0.0.1:")) return err("Only the program's own loopback address is opened: " + url);
    if (!is_own_page_address(url)) return err("The address to open holds characters it should not: " + url);
    if (own_folder_ && ::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return err(page_errno_sentence(errno));
    // Opened without following a link: what stands at the name must be a
    // folder, and ours.
    PageFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return err(page_errno_sentence(errno));
    struct stat st {};
    if (own_folder_ && ::fstat(dir.fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
        (void)::fchmod(dir.fd, 0700);
    if (auto own = disk::own_folder(dir.fd); own.refusal != disk::OwnFolder::Refusal::none)
        return err("The page that opens Tallyhand is not written into " + folder_.string() +
                   ", since that folder is not yours alone.");
    const fs::path path = folder_ / file_name;
    const std::string body = forwarding_page(url);
    {
        PageFd old(::openat(dir.fd, file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (old.fd >= 0 && page_holds(old.fd, body)) return path;
    }
    // Written beside it and renamed over it, so an opener never reads half a
    // page; a page is a few hundred bytes, nothing to flush for.
    disk::ReplaceOptions options;
    options.sync = false;
    options.make_parents = false;
    if (auto w = disk::replace_file_at(dir.fd, file_name, body, options); !w)
        return err(std::string(kPageNotWritten) + w.error().message() + ".");
    return path;
}

bool OpenerPages::on_data_folder_disk() const {
    if (!own_folder_) return true;
    struct stat pages {};
    struct stat data {};
    if (::stat(folder_.parent_path().c_str(), &pages) != 0 || ::stat(data_dir_.c_str(), &data) != 0) return true;
    return pages.st_dev == data.st_dev;
}

}  // namespace tallyhand::app
