#pragma once

#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/base/Synchronization.h"
#include "QuenvarCore/base/Timer.h"
#include "QuenvarCore/runtime/NativeCapturedConnector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quenvar {

class NativeNameTask;

// The addresses of an allowed host as reached through one captured physical interface only, never through the
// tunnel or another interface. The names are looked up with the system's getaddrinfo, which is never scoped to the
// interface (with systemd-resolved or without): only the connections that decide the answer are pinned. For each
// family a TCP connection to the host's port 443, pinned to the interface, is opened over the family's addresses in
// order; the peer address of a connection that is ready on a path through the interface is the family's answer.
// A refused connection fails its family at once.
//
// The answer is a compact JSON array of at most one IPv4 and then one IPv6 address, or the empty text. One address
// is answered 200 ms after it came unless the other family answers sooner; a task gives up 3 s after it started and
// the caller after 3 s of waiting. At most 4 tasks are live at once.
class NativeCapturedResolver : public std::enable_shared_from_this<NativeCapturedResolver> {
public:
    static constexpr std::string_view queueLabel = "org.quenvar.native.physical-name";
    static constexpr std::size_t maximumAllowedHosts = 32;
    static constexpr std::size_t maximumLiveTasks = 4;

    // None unless the interface is Wi-Fi, cellular or wired Ethernet with an index above 0 and a name that passes
    // isPhysicalInterfaceName, and the allow-list holds 1 to 32 names that each pass isAllowedHostName. The first
    // form connects through pinned sockets on the system's timers; with the second, `timers` must outlive the
    // resolver and the tasks it started.
    static std::shared_ptr<NativeCapturedResolver> create(NativeCapturedInterface captured,
                                                          std::set<std::string> allowed);
    static std::shared_ptr<NativeCapturedResolver> create(NativeCapturedInterface captured,
                                                          std::set<std::string> allowed,
                                                          const NativeCapturedConnectorFactory& connectors,
                                                          TimerScheduler& timers);

    // At most 253 bytes, two labels or more separated by ".", each 1 to 63 of "a" to "z", "0" to "9" and "-", not
    // beginning or ending with "-". Upper case is refused.
    static bool isAllowedHostName(std::string_view host) noexcept;

    ~NativeCapturedResolver();
    NativeCapturedResolver(const NativeCapturedResolver&) = delete;
    NativeCapturedResolver& operator=(const NativeCapturedResolver&) = delete;

    // Blocks the calling thread (never the queue) for up to 3 s. The empty text when the host is not on the
    // allow-list (exact comparison), the resolver is closed or has 4 live tasks, nothing was found, or 3 s passed.
    // Called on the resolver's own queue it can only time out, as the task waits behind it.
    std::string resolve(const std::string& host);

    // Refuses further resolutions and cancels the running tasks.
    void close();

    // After close, waits until every task is done with: true when they all were within the time. 1 to 60,000 ms;
    // out of range, or before close, false at once.
    bool join(std::int64_t milliseconds);

private:
    NativeCapturedResolver(NativeCapturedInterface captured, std::set<std::string> allowed, TimerScheduler& timers);

    void unregister(const std::string& id);

    std::mutex lock_;
    TimerScheduler& timers_;
    std::shared_ptr<SerialQueue> queue_;
    const NativeCapturedInterface interface_;
    const std::set<std::string> allowed_;
    TaskGroup joined_;
    bool closed_ = false;
    std::shared_ptr<NativeCapturedConnector> connector_;
    std::map<std::string, std::shared_ptr<NativeNameTask>> tasks_;
};

} // namespace quenvar
