#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "platform/port_holder.hpp"

namespace tallyhand::platform {
namespace {

constexpr std::string_view kListen = "0A";

// The addresses whose sockets take a connection to 127.0.0.1, as the table
// writes them (each 32-bit word in the machine's byte order, here little).
bool covers_loopback(std::string_view address, bool ipv6) {
    if (!ipv6) return address == "0100007F" || address == "00000000";
    return address == "00000000000000000000000000000000" ||  // ::, unless it takes IPv6 only
           address == "0000000000000000FFFF00000100007F";    // ::ffff:127.0.0.1
}

// The views point into `line`, so the table's text must outlive them. A run of blanks counts as
// one gap, since the columns are padded.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<std::string> read_table(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        // The kernel hands the table out in pieces, so one read is not enough. An error ends the
        // loop as the end does, and what was read so far is still used.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // A machine with that many sockets tells nothing more past this.
        if (text.size() > (64u << 20)) break;
    }
    ::close(fd);
    return text;
}

std::string user_name(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_name)
        return {};
    // Copied into a string on return, because pw_name points into `buf`.
    return found->pw_name;
}

}  // namespace

// Ports and addresses are hexadecimal, the uid is decimal. For port 8080, a row with 0100007F:1F90
// in f[1], 0A in f[3] and 1000 in f[7] gives 1000. Rows that do not parse are passed over.
std::optional<std::uint32_t> socket_table_owner(std::string_view table, std::uint16_t port, bool ipv6) {
    std::optional<std::uint32_t> bound;
    std::size_t at = table.find('\n');  // the heading line
    while (at != std::string_view::npos && at < table.size()) {
        const std::size_t next = table.find('\n', at + 1);
        const std::string_view line = table.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                          : next - at - 1);
        at = next;
        // "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid …"
        const auto f = fields_of(line);
        if (f.size() < 8) continue;
        const std::string_view local = f[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        unsigned local_port = 0;
        const auto port_text = local.substr(colon + 1);
        if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16).ec != std::errc{} ||
            local_port != port)
            continue;
        if (!covers_loopback(local.substr(0, colon), ipv6)) continue;
        std::uint32_t uid = 0;
        if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid).ec != std::errc{}) continue;
        if (f[3] == kListen) return uid;
        // Not listening, so only a fallback: the first such row is kept while later ones may still
        // show a listener.
        if (!bound) bound = uid;
    }
    return bound;
}

std::optional<PortHolder> loopback_port_holder(std::uint16_t port) {
    std::optional<std::uint32_t> uid;
    for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        auto text = read_table(path);
        if (!text) continue;
        if ((uid = socket_table_owner(*text, port, ipv6))) break;
    }
    if (!uid) return std::nullopt;
    PortHolder holder;
    holder.uid = *uid;
    // Empty when the uid has no account entry; the number in `uid` still identifies the holder.
    holder.user = user_name(*uid);
    holder.other_user = *uid != static_cast<std::uint32_t>(::geteuid());
    return holder;
}

}  // namespace tallyhand::platform
