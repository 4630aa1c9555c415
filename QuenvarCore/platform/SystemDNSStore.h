#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// What a session's DNS value is: the session core's DNS entry point as the resolver for every domain.
struct SessionDNSConfiguration {
    static constexpr std::string_view serverAddress = "127.0.0.1";
    static constexpr std::uint16_t serverPort = 10891;
    static constexpr std::string_view routingDomain = "~."; // every domain, routing only, no search
};

// Where one lease's value lives: the lease's own identifier (an upper-case UUID) and the tunnel's interface, which
// carries the value when the system keeps DNS per link.
struct SessionDNSKey {
    std::string identifier;
    std::string interfaceName;
};

// The system's DNS setting, as the session DNS lease uses it: one temporary value at a time, read back to prove it
// is still the lease's own. Implementations never throw; a refusal is a false answer and `lastStatus` tells why.
class SystemDNSStore {
public:
    virtual ~SystemDNSStore() = default;

    // True when the system already holds a DNS value where the key's would go (a lease can then not be taken).
    virtual bool hasValue(const SessionDNSKey& key) = 0;
    // Sets the session's value; false when the system refused it (nothing of it stays behind then).
    virtual bool addTemporaryValue(const SessionDNSKey& key) = 0;
    // True exactly while the system's value at the key is the session's value, unchanged.
    virtual bool holdsSessionValue(const SessionDNSKey& key) = 0;
    // Takes the session's value away again.
    virtual void removeValue(const SessionDNSKey& key) = 0;
    // Ends what the session holds besides the value itself (helper state, redirects); a value somebody else has
    // changed stays as it is.
    virtual void endSession(const SessionDNSKey& key) = 0;
    // The platform status of the last failed call: an errno or a negative sd-bus error; 0 when none failed.
    virtual int lastStatus() const noexcept = 0;
};

} // namespace quenvar
