#pragma once
// The log targets the core's files write under, named once for all of them
// and for the app's files that report on the same things: a file's own copy
// would clash with its neighbour's when the build compiles several files as
// one source.

namespace tallyhand::core {
inline constexpr const char* kEngineLog = "keelson_core::engine";
// What happened to the hook events on their way in.
inline constexpr const char* kEventsLog = "keelson_core::events";
inline constexpr const char* kRegistryLog = "keelson_core::registry";
inline constexpr const char* kUsageLog = "keelson_core::usage";
}  // namespace tallyhand::core
