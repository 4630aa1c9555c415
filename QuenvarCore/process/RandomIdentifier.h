#pragma once

#include <string>

namespace quenvar {

// A fresh random (version 4) UUID in its canonical upper-case 36-character form. Throws std::runtime_error when the
// system random generator fails.
std::string randomUUIDText();

} // namespace quenvar
