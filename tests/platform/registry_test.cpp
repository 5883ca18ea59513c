/*
 * Checks MemoryHive as a tree of backslash-separated keys: creating a key also creates its
 * parents, names match whatever their case, and deleting a key takes what lies below but leaves
 * its parent.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

namespace tallyhand::platform {
namespace {

TEST(MemoryHive, KeysAreCaseInsensitiveAndDeleteTakesTheSubtree) {
    MemoryHive h;
    ASSERT_TRUE(h.create_key(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)").ok());
    ASSERT_TRUE(
        h.set_string(R"(software\classes\appusermodelid\COM.MOSSFIELD.TALLYHAND)", "DisplayName", "Tallyhand").ok());
    EXPECT_EQ(h.get_string(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)", "displayname"), "Tallyhand");
    // Setting a value does not create the key it belongs to.
    EXPECT_FALSE(h.set_string(R"(Software\Missing)", "", "x").ok());
    // An empty path and an empty part at the start, middle or end are all refused.
    for (const char* bad : {"", R"(Software\\Classes)", R"(\Software)", R"(Software\)"}) {
        EXPECT_FALSE(h.create_key(bad).ok()) << bad;
    }
    EXPECT_EQ(*h.delete_tree(R"(Software\Classes\AppUserModelId)"), DeleteOutcome::deleted);
    EXPECT_FALSE(h.has_key(R"(Software\Classes\AppUserModelId\com.mossfield.tallyhand)"));
    EXPECT_TRUE(h.has_key(R"(Software\Classes)"));
    // Deleting a key that is already gone is a normal outcome, not an error, so a cleanup can be
    // repeated.
    EXPECT_EQ(*h.delete_tree(R"(Software\Classes\AppUserModelId)"), DeleteOutcome::not_found);
    EXPECT_EQ(*h.delete_tree(R"(Nowhere\At\All)"), DeleteOutcome::not_found);
}

}  // namespace
}  // namespace tallyhand::platform
