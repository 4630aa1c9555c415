#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The address families of a captured resolution; the raw value is the IP version.
enum class NativeCapturedAddressFamily : int {
    v4 = 4,
    v6 = 6,
};

// Every case, in order.
inline constexpr std::array<NativeCapturedAddressFamily, 2> nativeCapturedAddressFamilies{
    NativeCapturedAddressFamily::v4, NativeCapturedAddressFamily::v6};

// The case of a raw value; none for any other.
std::optional<NativeCapturedAddressFamily> nativeCapturedAddressFamily(int rawValue) noexcept;

// What one name task has seen and accepted: when it is done, and with which addresses. A value with no locking of its
// own; the task changes it only on its queue.
struct NativeCapturedResolutionPolicy {
    using Family = NativeCapturedAddressFamily;

    // Longest address text accepted.
    static constexpr std::size_t maximumAddressBytes = 128;

    enum class Outcome {
        ignore, // nothing changes for the task
        arm,    // the first address: start the grace period
        done,   // enough: conclude the task
    };

    std::set<Family> registered;     // families whose connection was started
    std::set<Family> pending;        // families whose connection has not yet ended
    std::set<Family> failedFamilies; // families whose connection failed before the policy finished
    std::map<Family, std::string> addresses;
    bool finishing = false;    // enough has been accepted; publication follows when nothing is pending
    bool cancelled = false;    // the attempt was abandoned; publication gives nothing
    bool graceArmed = false;   // the grace period was started
    bool graceElapsed = false; // the grace period ended
    bool published = false;

    // A ready connection's address for its family.
    Outcome accept(Family family, std::string_view address);
    // The grace period ended: true when the task concludes now (an address is held); with none, the next address
    // accepted finishes at once.
    bool elapseGrace();
    // Abandons the attempt unless it was published: nothing will be answered.
    void cancel();
    // The answer once no family is pending, and only once: the IPv4 address and then the IPv6 one, where held and
    // distinct; empty when the policy was cancelled or never finished.
    std::optional<std::vector<std::string>> publish();
};

} // namespace quenvar
