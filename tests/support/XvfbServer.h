#pragma once

#include <string>
#include <sys/types.h>

namespace quenvar::test {

// An X server of the test's own (/usr/bin/Xvfb, 1280 x 900 x 24, no TCP) on a display it picks; stopped when this
// goes. display() is empty when it could not start.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const noexcept { return display_; }
    static bool installed();

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace quenvar::test
