#pragma once
// The pages through which the desktop's opener opens our windows. The opener
// never sees a window's address (it carries the window's token, and another
// user can read a program's arguments): it gets a page of ours that forwards
// to it. Opening a window must not need room on the data folder's disk, which
// fills while the program runs: the pages live in a folder of their own in
// the person's runtime folder (a private folder, usually in memory), made
// 0700 and checked by descriptor, never reached through a link; without a
// runtime folder, in the data folder. Either way each page is written only
// when it does not already hold the address, which stays the same for the
// whole run, so a page written once opens its window again however full the
// disk is.
#include <filesystem>
#include <optional>
#include <string>

#include "core/common/result.hpp"

namespace tallyhand::app {

class OpenerPages {
public:
    // `runtime`: the person's private runtime folder, when there is one.
    OpenerPages(std::optional<std::filesystem::path> runtime, std::filesystem::path data_dir);

    // The page `file_name` that forwards to `url` (our own loopback address):
    // left as it is when it already does, else written. Its path, or a
    // sentence saying why there is none.
    Result<std::filesystem::path> page(const std::string& file_name, const std::string& url) const;

    // The folder the pages are kept in.
    const std::filesystem::path& folder() const { return folder_; }
    // Whether that folder is on the disk that holds the data folder: a full
    // disk then keeps a window whose page is not written yet from opening.
    bool on_data_folder_disk() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path data_dir_;
    bool own_folder_ = false;  // made here, in the runtime folder
};

// The text of a forwarding page.
std::string forwarding_page(const std::string& url);

}  // namespace tallyhand::app
