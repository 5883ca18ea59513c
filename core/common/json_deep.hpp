#pragma once
// Reading text that must be answered whole even when part of it nests too
// deep (a page's call, whose id and command lie at the top): the deep
// container is read to its end by the same strict grammar, without being
// built or recursed into, and stands as a discarded value (`is_discarded`),
// so the caller can refuse just that part.
#include <string_view>

#include "core/common/json.hpp"

namespace tallyhand::json {

// `parse`, except that a container nested deeper than its 512 levels is cut
// instead of failing the whole text.
Result<Value> parse_cutting_deep(std::string_view text);
// Both leniencies at once: text that is not Unicode stands as U+FFFD, as
// `parse_mending_text` reads it, and a container nested too deep is cut.
// For a message from another program that must be answered whole.
Result<Value> parse_mending_cutting_deep(std::string_view text);
// True when a value that `parse_cutting_deep` cut lies anywhere inside.
bool holds_discarded(const Value& v);

}  // namespace tallyhand::json
