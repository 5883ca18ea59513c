#pragma once
// The JSON value types by name only, for headers that pass values by reference
// or declare functions that take or return them. A source file that builds,
// reads or copies a value includes "core/common/json.hpp".
#include <nlohmann/json_fwd.hpp>

namespace tallyhand::json {

using Value = nlohmann::json;            // objects sorted by key (byte order)
using Ordered = nlohmann::ordered_json;  // objects keep insertion order

}  // namespace tallyhand::json
