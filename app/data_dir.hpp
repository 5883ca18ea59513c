#pragma once
// The data folder.
//
// Every file Tallyhand owns lives in one data folder. It is resolved anew on
// every call (never cached), so a changed environment is seen by the next
// caller. Files in it are replaced through `disk::write_atomic`
// (core/common/fs.hpp) so a reader sees either the old or the new contents,
// never a partial file.
#include <filesystem>

namespace tallyhand::app {

// `TALLYHAND_DATA_DIR` when set, valid UTF-8 and not empty (used unchanged);
// else `tallyhand` in `APPDATA` when set, valid UTF-8 and not empty; else
// `tallyhand` in this machine's per-user data folder (`XDG_DATA_HOME` when
// absolute, else `~/.local/share`); else `tallyhand` in the user's private
// temporary folder. Never fails; creates nothing except, in the last case, the
// private temporary folder itself.
std::filesystem::path data_dir();

std::filesystem::path spool_dir();             // "spool"
std::filesystem::path spool_quarantine_dir();  // "spool-quarantine"
std::filesystem::path answers_dir();           // "answers"
std::filesystem::path perm_answers_dir();      // "perm-answers"
std::filesystem::path asks_dir();              // "asks"
std::filesystem::path hooks_dir();             // "hooks"

// The user's temporary folder: a folder only this user can enter. It is
// `$TMPDIR` (else /tmp) joined with "tallyhand-<uid>", created 0700 when
// missing; when that name is taken by something that is not this user's
// private folder, a fresh private folder made once per process stands in.
std::filesystem::path user_temp_dir();

}  // namespace tallyhand::app
