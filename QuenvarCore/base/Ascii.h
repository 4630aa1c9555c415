#pragma once

#include <string>
#include <string_view>

namespace quenvar {

// ASCII letters only: protocol names, hosts and header names compare this way, and Unicode lower-casing would let
// look-alikes such as the Kelvin sign pass for "k".
inline std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

} // namespace quenvar
