// The helper reads every DNS server address of a received document with its own scanner. No address may crash it
// or end in anything but an accepted document or one of the DNS refusals, and a host that libc reads as a loopback,
// unspecified or tunnel address (inet_aton's forms included) must be refused however the address spells it, in
// brackets or not.
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Unicode.h"
#include "helper/ConfigurationHardening.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view loopMessage =
    "DNS подписки обращается к системному DNS. Нужна подписка с явными DNS-серверами, чтобы избежать зацикливания.";
constexpr std::string_view invalidMessage = "Некорректный DNS-сервер в подписке. Обновите подписку.";

bool isLocalIPv4(const unsigned char* a) {
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
           (a[0] == 169 && a[1] == 254 && a[2] == 77);
}

bool libcReadsLocal(const std::string& host) {
    // inet_aton stops at white space; an address with any is refused as malformed before its host is looked at.
    if (host.find_first_of(" \t\n\v\f\r") != std::string::npos) {
        return false;
    }
    in_addr v4{};
    if (host.find(':') == std::string::npos && inet_aton(host.c_str(), &v4) != 0) {
        return isLocalIPv4(reinterpret_cast<const unsigned char*>(&v4.s_addr));
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        return false;
    }
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6.s6_addr, mapped, 12) == 0) {
        return isLocalIPv4(v6.s6_addr + 12);
    }
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// The refusal message, or empty when the document was accepted.
std::string judge(const std::string& address) {
    const nlohmann::json document = {
        {"dns", {{"servers", {address}}}},
        {"outbounds", {{{"protocol", "vless"}, {"tag", "proxy"}}}},
        {"routing", {{"rules", nlohmann::json::array()}}},
    };
    try {
        quenvar::hardenSubscriptionDNS(document.dump());
        return {};
    } catch (const quenvar::SystemError& error) {
        const std::string_view message = error.what();
        if (error.domain() != quenvar::errorDomain::dns || error.code() != 1 ||
            (message != loopMessage && message != invalidMessage)) {
            std::abort();
        }
        return std::string(message);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // libc reads a host only up to a NUL byte; the core never gets that far with one.
    if (!quenvar::unicode::isValidUtf8(input) || input.find('\0') != std::string::npos) {
        return 0;
    }
    judge(input);
    if (!libcReadsLocal(input)) {
        return 0;
    }
    const bool v6 = input.find(':') != std::string::npos;
    const std::string bracketed = v6 ? "[" + input + "]" : input;
    std::vector<std::string> addresses = {input, bracketed + ":53", "tcp://" + bracketed + ":53",
                                          "https://" + bracketed + "/dns-query",
                                          "https+local://user@" + bracketed + "/dns-query"};
    if (v6) {
        // Unbracketed, with and without a port: the core splits host and port at the last colon.
        addresses.insert(addresses.end(), {input + ":53", "tcp+local://" + input + ":53", "tcp://" + input,
                                           "https://user@" + input + ":443/dns-query"});
    }
    for (const std::string& address : addresses) {
        if (judge(address) != loopMessage) {
            std::abort();
        }
    }
    return 0;
}
