/*
 * Checks who owns a loopback TCP port at two levels. Hand-built socket tables go through the
 * parser, so states, addresses and cut lines can be tried without real sockets or other users.
 * Then a real listener is opened and looked up through the running system, and looked up again
 * once it is closed.
 */
#include "platform/port_holder.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tallyhand::platform {
namespace {

constexpr std::string_view kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(std::string_view local, std::string_view state, unsigned uid) {
    return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 5180 1 0 100 0 0 10 0\n";
}

TEST(PortHolder, ReadsTheOwnerOfTheSocketOnTheLoopbackPort) {
    // Port 47800 is BAB8 in the table's hexadecimal.
    struct Case {
        const char* name;
        std::string table;
        bool ipv6;
        // Empty when no complete row matches. State 0A is a listener: its uid wins over the
        // earlier 01 row's uid 0, while an 07 row counts when it stands alone.
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {"a listener on 127.0.0.1", row("0100007F:BAB8", "0A", 65534), false, 65534u},
        {"a listener on every address", row("00000000:BAB8", "0A", 1000), false, 1000u},
        {"another port", row("0100007F:BAB9", "0A", 65534), false, std::nullopt},
        {"another address", row("0101A8C0:BAB8", "0A", 65534), false, std::nullopt},
        {"a connection before the listener",
         row("0100007F:BAB8", "01", 0) + row("0100007F:BAB8", "0A", 65534), false, 65534u},
        {"only a bound socket", row("0100007F:BAB8", "07", 33), false, 33u},
        {"IPv6 every address", row("00000000000000000000000000000000:BAB8", "0A", 65534), true, 65534u},
        {"IPv6 mapped 127.0.0.1", row("0000000000000000FFFF00000100007F:BAB8", "0A", 7), true, 7u},
        {"IPv6 ::1 does not take 127.0.0.1", row("00000000000000000000000001000000:BAB8", "0A", 7), true,
         std::nullopt},
        {"a cut line", "   0: 0100007F:BAB8 00000000:0000 0A\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socket_table_owner(std::string(kHeading) + c.table, 47800, c.ipv6), c.owner);
    }
}

TEST(PortHolder, NamesThisUserForItsOwnListenerAndNobodyForAFreePort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The port was left 0, so bind let the kernel choose a free one; it has to be read back before
    // it can be looked up.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(a.sin_port);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto holder = loopback_port_holder(port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->uid, ::geteuid());
    EXPECT_FALSE(holder->other_user);
    EXPECT_FALSE(holder->user.empty());
    ::close(fd);
    // No connection was ever made, so closing leaves no lingering row for the port.
    EXPECT_EQ(loopback_port_holder(port), std::nullopt);
}

}  // namespace
}  // namespace tallyhand::platform
