#pragma once

#include <filesystem>
#include <functional>

namespace quenvar::test {

// Runs `body` in a child process with private mount and network namespaces ("/" made recursively private first,
// loopback up) and `resolvConf` bound over /etc/resolv.conf, so that nothing it does reaches the host. The
// child's gtest failures are printed by the child; the parent fails the test when the child reports any.
void runInPrivateNamespaces(const std::filesystem::path& resolvConf, const std::function<void()>& body);

} // namespace quenvar::test
