#pragma once

#include "tests/support/PrivateNamespaces.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar::test {

// The test world of the end-to-end tests (root only), made of two PrivateNamespaces: a client namespace (network
// and mounts, with the tmpfs trees) whose only link, named like a physical interface ("eth0"), is a veth to an
// "internet" namespace that holds the documentation addresses 198.51.100.0/24 and 2001:db8::/32. The client's
// default routes lead there and nowhere else; the internet namespace forwards nothing. The namespaces live as long
// as the object, or as long as a process started in them runs. Construction throws std::runtime_error naming the
// step that failed.
class NamespaceWorld {
public:
    static constexpr std::string_view clientLink = "eth0";
    static constexpr std::string_view internetLink = "internet0";
    static constexpr std::string_view clientIPv4 = "198.51.100.2";
    static constexpr std::string_view internetIPv4 = "198.51.100.1";
    static constexpr std::string_view clientIPv6 = "2001:db8::2";
    static constexpr std::string_view internetIPv6 = "2001:db8::1";

    // `tmpfsTrees`: existing directories to cover with a fresh tmpfs in the client namespace.
    explicit NamespaceWorld(std::vector<std::filesystem::path> tmpfsTrees = {});
    ~NamespaceWorld();
    NamespaceWorld(const NamespaceWorld&) = delete;
    NamespaceWorld& operator=(const NamespaceWorld&) = delete;

    // Runs `work` on a thread of its own that has entered the client namespaces (network and mounts) or the
    // internet network namespace; the calling thread never changes namespace. An exception of `work` is rethrown
    // here. Processes spawned from that thread start in the same namespaces.
    void runInClient(const std::function<void()>& work) const;
    void runInInternet(const std::function<void()>& work) const;

    // Adds an address (with its prefix, e.g. "198.51.100.10/32") to the internet namespace's link; the client reaches
    // it over the veth.
    void addInternetAddress(const std::string& cidr) const;

    // The internet network namespace as a file another process can open (/proc/PID/fd/N of this process): the
    // stand-ins' scenario key "peerNamespace".
    std::filesystem::path internetNamespacePath() const;

    int clientNetworkNamespace() const noexcept { return client_.networkNamespace(); }
    int clientMountNamespace() const noexcept { return client_.mountNamespace(); }
    int internetNetworkNamespace() const noexcept { return internet_.networkNamespace(); }

private:
    PrivateNamespaces internet_;
    PrivateNamespaces client_;
};

} // namespace quenvar::test
