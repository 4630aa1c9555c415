#pragma once

#include "tests/support/HelperDaemonWorld.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar::test {

// The application as a console user starts it, inside the daemon world's client namespaces: `program` run as `uid`
// (its group the same number) with its own `home` (made for it, with a runtime directory) and the offscreen display.
// Runs until its history holds the start-up's helper line and then for `linger` more, is killed and gives its
// history's lines without their time and sequence. A start-up that never comes fails the test.
std::vector<std::string> runDesktopApplication(const HelperDaemonWorld& daemon, const std::filesystem::path& program,
                                               uid_t uid, const std::string& home,
                                               std::vector<std::string> extraEnvironment,
                                               std::chrono::milliseconds linger);

} // namespace quenvar::test
