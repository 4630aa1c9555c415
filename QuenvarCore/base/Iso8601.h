#pragma once

#include "QuenvarCore/base/Clock.h"

#include <string>

namespace quenvar {

// UTC ISO 8601 text of a wall time: "2025-01-02T03:04:05Z", whole seconds (the fraction is dropped, as the
// platform's default ISO 8601 formatter does).
std::string iso8601(Clock::WallTime time);

// The same with milliseconds: "2025-01-02T03:04:05.678Z".
std::string iso8601Milliseconds(Clock::WallTime time);

} // namespace quenvar
