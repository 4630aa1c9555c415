#pragma once

#include <string>

namespace quenvar {

// One location of a subscription: a name to show and the Xray JSON configuration that reaches it.
struct Location {
    std::string id;
    std::string name;
    std::string detail;
    std::string flag;
    bool automatic = false;
    bool mobile = false;
    // Compact JSON with sorted keys.
    std::string configuration;

    friend bool operator==(const Location&, const Location&) = default;
};

} // namespace quenvar
