/*
 * Reads and writes the session marks, each method holding the record's lock for its whole body and
 * handing out copies, so no caller keeps a reference into it.
 */
#include "app/state/session_marks.hpp"

namespace tallyhand::app {

void SessionMarksTable::mark_typed(const std::string& session_id, std::uint64_t now_ms) {
    marks_.lock()->marks[session_id] = now_ms;
}

std::optional<std::uint64_t> SessionMarksTable::typed_at(const std::string& session_id) const {
    auto marks = marks_.lock();
    auto it = marks->marks.find(session_id);
    if (it == marks->marks.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SessionMarksTable::in_front() const {
    auto marks = marks_.lock();
    // `focused` can still name a session that is no longer in front, so `here` decides.
    if (!marks->here) return std::nullopt;
    return marks->focused;
}

void SessionMarksTable::record_jump(const std::string& session_id, std::uint64_t now_ms) {
    auto marks = marks_.lock();
    marks->unseen.erase(session_id);
    record_visit(*marks, session_id, now_ms);
}

SessionMarks SessionMarksTable::snapshot() const { return *marks_.lock(); }

}  // namespace tallyhand::app
