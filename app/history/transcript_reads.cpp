/*
 * Copies the title read times while the temporary guard holds their lock.
 */
#include "app/history/transcript_reads.hpp"

namespace tallyhand::app {

TitleReadTimes TranscriptReads::title_times() const { return *title_times_.lock(); }

}  // namespace tallyhand::app
