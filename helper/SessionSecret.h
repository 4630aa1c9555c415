#pragma once

#include "QuenvarCore/base/Random.h"

#include <string>

namespace quenvar {

// The per-session password: the texts of two new UUIDs joined (72 characters of A-F, 0-9 and "-").
std::string makeSessionPassword(RandomSource& random);

} // namespace quenvar
