#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The service's CDN-fronted profile (CDNProfileSettings): how to recognise it and what the core needs to run it.
// None of these throws for any input.
struct CDNTransportPolicy {
    // The profile's outbound for one subscription: the only parts that vary are the tag and the VLESS user id.
    static nlohmann::json profileOutbound(std::string_view tag, std::string_view userID);

    // True when the outbound has exactly the profile's shape, with or without the socket option addHostEntries adds;
    // the tag must be a non-empty string and the user id a UUID.
    static bool matchesProfile(const nlohmann::json& outbound);

    // True when the bytes pass the strict pre-scan and hold exactly one vless outbound, and it is the profile.
    static bool isCDNConfiguration(std::string_view bytes);

    // True when an outbound's server address or TLS server name is the CDN ingress host; false when "outbounds" is
    // absent or not an array of objects, and for bytes that are not a JSON object.
    static bool referencesCDN(const nlohmann::json& configuration);
    static bool referencesCDN(std::string_view bytes);

    // For a configuration with a profile outbound: the ingress host entries in "dns"."hosts", in place of every
    // entry whose key folds (foldJSONKey) to the ingress host with or without a trailing dot, and the profile's
    // domain strategy in that outbound's socket options. Anything else, and a configuration whose "dns" or
    // "dns"."hosts" is there but not an object, is left as it is; running it twice changes nothing more.
    static void addHostEntries(nlohmann::json& configuration);
};

} // namespace quenvar
