#pragma once
// Access control lists on a test's files, set as the kernel keeps them (the
// `system.posix_acl_access` attribute), so a test needs no tool of its own:
// one entry for the owner, each named user and group, the owning group, the
// mask and the others. The kernel moves the group bits of the mode to the
// mask, as setfacl does.
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tallyhand::test {

struct AclEntry {
    enum Tag : std::uint16_t {
        owner = 0x01,
        user = 0x02,
        owning_group = 0x04,
        group = 0x08,
        mask = 0x10,
        others = 0x20
    };
    Tag tag;
    std::uint16_t perm;              // 4 read, 2 write, 1 execute
    std::uint32_t id = 0xFFFFFFFFu;  // a user's or group's id for `user` and `group`
};

// Sets the access list of `path` (entries in the kernel's order: by tag, then
// id); false when the file system refused it.
inline bool set_access_acl(const std::filesystem::path& path, const std::vector<AclEntry>& entries) {
    std::string blob;
    auto put = [&](const void* p, std::size_t n) { blob.append(static_cast<const char*>(p), n); };
    const std::uint32_t version = 2;
    put(&version, sizeof version);
    for (const auto& e : entries) {
        const std::uint16_t tag = e.tag;
        put(&tag, sizeof tag);
        put(&e.perm, sizeof e.perm);
        put(&e.id, sizeof e.id);
    }
    return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

}  // namespace tallyhand::test
