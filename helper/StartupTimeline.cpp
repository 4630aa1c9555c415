/*
 * Records how far into a start each event happened and renders the record as one line.
 */
#include "helper/StartupTimeline.h"

#include <chrono>

namespace quenvar {

void appendStartupEvent(std::string_view event, std::vector<std::string>& timeline, Clock::MonotonicTime started,
                        const Clock& clock) {
    // The cast truncates: an event "dns" 1234.9 ms after the start is stored as "dns=1234ms".
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - started);
    // A clock that steps back gives 0, never a negative entry.
    const long long milliseconds = elapsed.count() < 0 ? 0 : static_cast<long long>(elapsed.count());
    timeline.push_back(std::string(event) + "=" + std::to_string(milliseconds) + "ms");
}

std::string renderStartupTimeline(const std::vector<std::string>& timeline) {
    std::string text;
    for (const std::string& entry : timeline) {
        // Puts the separator only between entries; an empty timeline gives an empty text.
        if (!text.empty()) {
            text += ", ";
        }
        text += entry;
    }
    return text;
}

} // namespace quenvar
