/*
 * Adds session ids to a locked set and hands out copies of it.
 */
#include "app/engine/title_checks.hpp"

namespace tallyhand::app {

void TitleChecks::mark_checked(const std::string& session_id) { checked_.lock()->insert(session_id); }

std::set<std::string> TitleChecks::checked() const { return *checked_.lock(); }

}  // namespace tallyhand::app
