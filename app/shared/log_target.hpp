#pragma once
// The log targets the app library's files write under, named once for all of
// them: a file's own copy would clash with its neighbour's when the build
// compiles several files as one source.

namespace tallyhand::app {
inline constexpr const char* kTarget = "tallyhand_lib";
// What happened to the hook events on their way in.
inline constexpr const char* kEventsTarget = "keelson_core::events";
}  // namespace tallyhand::app

namespace tallyhand::app::phone {
inline constexpr const char* kTarget = "tallyhand_lib::phone";
}  // namespace tallyhand::app::phone
