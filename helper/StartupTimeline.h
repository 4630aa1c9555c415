#pragma once

#include "QuenvarCore/base/Clock.h"

#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The start command's timeline: entries "event=NNms", NN the whole milliseconds (fraction dropped) since the
// command began, both read from the monotonic clock.
void appendStartupEvent(std::string_view event, std::vector<std::string>& timeline, Clock::MonotonicTime started,
                        const Clock& clock = Clock::system());

// The entries joined with ", ".
std::string renderStartupTimeline(const std::vector<std::string>& timeline);

} // namespace quenvar
