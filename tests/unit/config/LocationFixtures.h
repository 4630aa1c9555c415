/*
 * Builds the JSON documents that the configuration tests feed to the builder. Two helpers make
 * parts, a VLESS outbound over REALITY and a download leg, and the remaining functions assemble
 * whole locations or routes around them; the CDN ones take their outbound from CDNTransportPolicy,
 * so they follow that profile when it changes. Each call returns a new value, so a test may alter
 * its copy without touching another test. Within a document the parts are tied together by tags:
 * rules, balancers, observatories and the loopback outbound refer to inbounds or outbounds by name
 * or by prefix, so a tag has to be changed in both places. Tests also reach into these documents
 * by array index, which makes the order of outbounds, inbounds and rules part of the contract.
 */
#pragma once

#include "QuenvarCore/config/CDNTransportPolicy.h"

#include <string>

#include <nlohmann/json.hpp>

// Location and route documents in the shapes the subscription service delivers them.
namespace quenvar::fixtures {

// Shared by the REALITY and CDN outbounds and by the tests that build an outbound of their own.
// Being inline, it stays one object across the test sources that include this header.
inline constexpr const char* userID = "5b0c8f7e-3f7a-4b9e-9c1d-2a6e4f8b1c3d";

// The network argument is used twice: as the transport name and, with "Settings" appended, as the
// key of the transport's options. "splithttp" therefore gives "splithttpSettings", and "XHTTP"
// gives "XHTTPSettings" with its capitals kept.
inline nlohmann::json realityOutbound(const std::string& tag, const std::string& network) {
    // nlohmann::json reads a braced list as an object when all its elements are two-item lists
    // that start with a string, and as an array otherwise. The extra pair of braces around the
    // vnext and users entries is what makes them arrays of one object; without it the lookups by
    // vnext[0] would fail.
    return {
        {"tag", tag},
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           {{{"address", "203.0.113.10"},
             {"port", 443},
             {"users", {{{"id", userID}, {"encryption", "none"}, {"flow", ""}}}}}}}}},
        {"streamSettings",
         {{"network", network},
          {"security", "reality"},
          {"realitySettings",
           {{"serverName", "www.microsoft.com"},
            {"fingerprint", "chrome"},
            {"publicKey", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"},
            {"shortId", "6ba85179e30d4fc2"},
            {"spiderX", "/"}}},
          {network + "Settings", {{"path", "/api/v2/stream"}, {"mode", "auto"}}}}},
    };
}

// A download leg of an XHTTP stream: a complete REALITY stream of its own, to another server.
inline nlohmann::json realityDownloadLeg(const std::string& address) {
    // Address and port sit beside the stream's own keys here, not under vnext as in an outbound,
    // and there is no user. The result is meant to be placed under xhttpSettings.downloadSettings
    // of an outbound.
    return {
        {"address", address},
        {"port", 443},
        {"network", "xhttp"},
        {"security", "reality"},
        {"realitySettings",
         {{"serverName", "www.microsoft.com"},
          {"fingerprint", "chrome"},
          {"publicKey", "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"},
          {"shortId", "6ba85179e30d4fc2"}}},
        {"xhttpSettings", {{"path", "/api/v2/down"}, {"mode", "auto"}}},
    };
}

// REALITY over xhttp, with the local SOCKS and HTTP inbounds, its own log files, api and stats, and rules that
// name its inbounds.
inline nlohmann::json realityXHTTPLocation() {
    // Positions matter to the tests: inbound 0 is the SOCKS one and the one with sniffing, rule 0
    // names both proxy inbounds, rule 1 names the api inbound and rule 2 is the private address
    // rule. The DNS tag repeats the SOCKS inbound's tag, so that a rewrite of inbound names has to
    // reach the dns block too. The socks outbound comes last and no rule names it, so it can be
    // dropped without leaving a dangling reference.
    return {
        {"remarks", "🇩🇪 Германия 1"},
        {"log",
         {{"loglevel", "warning"}, {"access", "/var/log/xray/access.log"}, {"error", "/var/log/xray/error.log"}}},
        {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
        {"stats", nlohmann::json::object()},
        {"dns",
         {{"servers", {"1.1.1.1", {{"address", "https://8.8.8.8/dns-query"}, {"domains", {"geosite:google"}}}}},
          {"queryStrategy", "UseIPv4"},
          {"tag", "socks"}}},
        {"inbounds",
         {{{"tag", "socks"},
           {"port", 10808},
           {"listen", "127.0.0.1"},
           {"protocol", "socks"},
           {"settings", {{"udp", true}, {"auth", "noauth"}}},
           {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", false}}}},
          {{"tag", "http"},
           {"port", 10809},
           {"listen", "127.0.0.1"},
           {"protocol", "http"},
           {"settings", nlohmann::json::object()}},
          {{"tag", "api"},
           {"port", 10085},
           {"listen", "127.0.0.1"},
           {"protocol", "dokodemo-door"},
           {"settings", {{"address", "127.0.0.1"}}}}}},
        {"outbounds",
         {realityOutbound("proxy", "xhttp"),
          {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}},
          {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", {{"response", {{"type", "http"}}}}}},
          {{"tag", "dns-out"}, {"protocol", "dns"}},
          {{"tag", "socks-upstream"},
           {"protocol", "socks"},
           {"settings", {{"servers", {{{"address", "192.0.2.1"}, {"port", 1080}}}}}}}}},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules",
           {{{"type", "field"}, {"inboundTag", {"socks", "http"}}, {"port", "53"}, {"outboundTag", "dns-out"}},
            {{"type", "field"}, {"inboundTag", {"api"}}, {"outboundTag", "api"}},
            {{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "direct"}},
            {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}},
    };
}

// The older transport name, several servers behind a balancer with an observatory, a loopback outbound and a
// policy block.
inline nlohmann::json realitySplitHTTPLocation() {
    // The prefix "nl-" selects both servers, nl-1 and nl-2, for the balancer and for both
    // observatories; renaming a server without that prefix would take it out of all three. The
    // loopback outbound is at index 3 and holds its inbound name as a plain string, whereas a rule
    // holds a list, so both forms of reference are covered.
    return {
        {"remarks", "Нидерланды · Амстердам"},
        {"dns", {{"servers", {"9.9.9.9", "1.0.0.1"}}}},
        {"inbounds",
         {{{"tag", "mixed-in"},
           {"port", 2080},
           {"listen", "127.0.0.1"},
           {"protocol", "mixed"},
           {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"metadataOnly", false}}}}}},
        {"outbounds",
         {realityOutbound("nl-1", "splithttp"),
          realityOutbound("nl-2", "splithttp"),
          {{"tag", "direct"}, {"protocol", "freedom"}},
          {{"tag", "loop"}, {"protocol", "loopback"}, {"settings", {{"inboundTag", "mixed-in"}}}}}},
        {"routing",
         {{"balancers",
           {{{"tag", "location"},
             {"selector", {"nl-"}},
             {"fallbackTag", "nl-1"},
             {"strategy", {{"type", "leastPing"}}}}}},
          {"rules",
           {{{"type", "field"}, {"domain", {"geosite:category-ads-all"}}, {"outboundTag", "loop"}},
            {{"type", "field"}, {"inboundTag", {"mixed-in"}}, {"network", "tcp,udp"}, {"balancerTag", "location"}}}}}},
        {"observatory", {{"subjectSelector", {"nl-"}}, {"probeUrl", "https://www.gstatic.com/generate_204"}}},
        {"burstObservatory",
         {{"subjectSelector", {"nl-"}}, {"pingConfig", {{"destination", "https://www.gstatic.com/generate_204"}}}}},
        {"policy", {{"levels", {{"0", {{"handshake", 4}, {"connIdle", 300}}}}}}},
    };
}

// The service's CDN-fronted profile with a direct outbound and explicit DNS.
inline nlohmann::json cdnLocation() {
    // Has no inbounds key at all, which leaves the builder without any sniffing to take over, and
    // no DNS hosts, so entries found there afterwards were added by the builder.
    return {
        {"remarks", "🌐 Резерв через CDN"},
        {"dns", {{"servers", {"8.8.8.8"}}}},
        {"outbounds",
         {CDNTransportPolicy::profileOutbound("proxy", userID), {{"tag", "direct"}, {"protocol", "freedom"}}}},
        {"routing", {{"rules", {{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}},
    };
}

// A location that brings its own tun inbound, DNS with hosts, routing and an observatory.
inline nlohmann::json ownTunnelLocation() {
    // The tun MTU of 9000 differs from the 1500 of the built inbound, which shows whether the
    // location's settings leaked through. The excluded sniffing domain makes site rules by name
    // inapplicable here. Transport "XHTTP" and the network list with a space, "tcp, udp", are
    // spellings that have to get through the build as well.
    return {
        {"remarks", "Эстония"},
        {"dns", {{"hosts", {{"dns.google", "8.8.8.8"}}}, {"servers", {"https://dns.google/dns-query"}}}},
        {"inbounds",
         {{{"tag", "tun-in"},
           {"port", 0},
           {"protocol", "tun"},
           {"settings", {{"name", "xray0"}, {"mtu", 9000}}},
           {"sniffing",
            {{"enabled", true},
             {"destOverride", {"http", "tls"}},
             {"routeOnly", true},
             {"domainsExcluded", {"courier.push.apple.com"}}}}},
          {{"tag", "socks-in"}, {"port", 1080}, {"listen", "0.0.0.0"}, {"protocol", "socks"}}}},
        {"outbounds",
         {realityOutbound("ee", "XHTTP"),
          {{"tag", "direct"}, {"protocol", "freedom"}},
          {{"tag", "block"}, {"protocol", "blackhole"}}}},
        {"routing",
         {{"rules",
           {{{"type", "field"}, {"inboundTag", {"tun-in"}}, {"domain", {"geosite:private"}}, {"outboundTag", "direct"}},
            {{"type", "field"}, {"inboundTag", {"socks-in"}}, {"outboundTag", "block"}},
            {{"type", "field"}, {"network", "tcp, udp"}, {"outboundTag", "ee"}}}}}},
        {"observatory", {{"subjectSelector", {"ee"}}}},
    };
}

// A route of the routing API's catalog: only the admitted top-level keys, REALITY to an address literal with one
// user, rules that name declared outbounds.
inline nlohmann::json routeConfiguration() {
    // The inbounds key is present but empty, the counterpart to cdnLocation, where it is missing;
    // both have to end up with the one tunnel inbound. The log level "none", stats and meta are
    // there to be replaced or dropped by the builder.
    return {
        {"remarks", "route-de-fra-1"},
        {"meta", {{"name", "Германия"}, {"serverDescription", "Франкфурт"}}},
        {"log", {{"loglevel", "none"}}},
        {"stats", nlohmann::json::object()},
        {"inbounds", nlohmann::json::array()},
        {"dns", {{"servers", {"1.1.1.1"}}}},
        {"policy", {{"system", {{"statsOutboundUplink", false}}}}},
        {"outbounds",
         {realityOutbound("proxy", "xhttp"),
          {{"tag", "direct"}, {"protocol", "freedom"}},
          {{"tag", "block"}, {"protocol", "blackhole"}},
          {{"tag", "dns-out"}, {"protocol", "dns"}}}},
        {"routing",
         {{"rules",
           {{{"type", "field"}, {"port", "53"}, {"network", "udp"}, {"outboundTag", "dns-out"}},
            {{"type", "field"}, {"ip", {"10.0.0.0/8"}}, {"outboundTag", "direct"}},
            {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}},
    };
}

// A restricted route whose one VLESS outbound is the CDN-fronted profile.
inline nlohmann::json restrictedCDNRoute() {
    // Carries the same two outbounds and the same rule as cdnLocation. The order in which keys are
    // written makes no difference, since nlohmann::json keeps object keys sorted.
    return {
        {"remarks", "route-restricted-cdn"},
        {"outbounds",
         {CDNTransportPolicy::profileOutbound("proxy", userID), {{"tag", "direct"}, {"protocol", "freedom"}}}},
        {"dns", {{"servers", {"1.1.1.1"}}}},
        {"routing", {{"rules", {{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}},
    };
}

} // namespace quenvar::fixtures
