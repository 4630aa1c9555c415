#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::test {

// What a set of private namespaces holds besides its network namespace, whose loopback is up.
struct NamespaceOptions {
    // A mount namespace too, "/" made recursively private before anything is mounted, so that no mount reaches the
    // host.
    bool mounts = false;
    // With mounts: existing directories covered with a fresh tmpfs of mode 0755 (tmpfs' default 1777 would fail the
    // helper's directory checks).
    std::vector<std::filesystem::path> tmpfsTrees;
    // With mounts: files or directories bound over others, {source, target}.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bindMounts;
};

// The end-to-end tests' one way into namespaces of their own (root only). The namespaces are made on a thread of
// their own, so the calling thread never changes namespace; they live as long as the object, or as long as a process
// started in them runs. Construction throws std::runtime_error naming the step that failed.
class PrivateNamespaces {
public:
    explicit PrivateNamespaces(NamespaceOptions options = {});
    ~PrivateNamespaces();
    PrivateNamespaces(const PrivateNamespaces&) = delete;
    PrivateNamespaces& operator=(const PrivateNamespaces&) = delete;

    // Runs `work` on a fresh thread that has entered the namespaces; an exception of `work` is rethrown here.
    // Processes spawned from that thread start in them.
    void run(const std::function<void()>& work) const;

    int networkNamespace() const noexcept { return network_.get(); }
    // Invalid without mounts.
    int mountNamespace() const noexcept { return mounts_.get(); }
    // The network namespace as a file another process can open (/proc/PID/fd/N of this process).
    std::filesystem::path networkNamespacePath() const;

private:
    UniqueFd network_;
    UniqueFd mounts_;
};

// Moves the calling thread into the network namespace of `namespaces` and back when it goes, for a test body whose
// sockets, netlink look-ups and children must all be inside. Mount namespaces are not entered this way: a thread
// of a test process shares its file-system attributes with the others.
class EnteredNetwork {
public:
    explicit EnteredNetwork(const PrivateNamespaces& namespaces);
    ~EnteredNetwork();
    EnteredNetwork(const EnteredNetwork&) = delete;
    EnteredNetwork& operator=(const EnteredNetwork&) = delete;

    // runIp, refused (std::runtime_error) once the thread is no longer inside: nothing a test does with it can
    // reach the host's own links and routes.
    void ip(const std::vector<std::string>& arguments) const;

private:
    UniqueFd original_;
    ino_t inside_ = 0;
};

// Runs `body` in a forked child that has made namespaces of its own by `options`, for tests whose state is the
// process's own (a library context bound to the namespace it was made in, a bind mount over /etc): the test process
// keeps none of it. The child's gtest failures are printed by the child; the parent fails the test when the child
// reports any or ends by a signal.
void runInChildNamespaces(const NamespaceOptions& options, const std::function<void()>& body);

// Runs iproute2 `ip` with the arguments (no shell, an empty environment) in the calling thread's network namespace;
// `passedFd`, when set, becomes the child's descriptor 3 (to be named /proc/self/fd/3 in the arguments). Throws
// std::runtime_error naming the command when it cannot run or does not exit 0.
void runIp(const std::vector<std::string>& arguments, int passedFd = -1);

} // namespace quenvar::test
