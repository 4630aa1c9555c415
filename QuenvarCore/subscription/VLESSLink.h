#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenvar {

// One VLESS share link, "vless://ID@HOST:PORT[/][?PARAMETERS][#NAME]", read by a hand-written scanner: libcurl's URL
// parser does not take the scheme, and the parameters need their own decoding and duplicate check.
struct VLESSLink {
    // Why a line that begins with the scheme gives no link.
    enum class Problem {
        malformed,
        // One parameter name (compared in ASCII lower case) occurs twice, so clients could read two profiles.
        repeatedParameter,
    };

    // The shortest line that can be a link: the scheme, a UUID, "@", a one-letter host, ":" and a one-digit port.
    static constexpr std::size_t minimumLinkBytes = 48;

    // The longest texts a link may carry, in bytes once percent-decoded; a longer one makes the link malformed.
    static constexpr std::size_t maximumNameBytes = 1024;
    static constexpr std::size_t maximumParameterBytes = 8 * 1024;
    static constexpr std::size_t maximumExtraBytes = 64 * 1024;

    // The texts below are views into the line or into the buffer given to parse(); they are valid while both are
    // and the buffer is not used again.

    // Percent-decoded, a UUID.
    std::string_view id;
    // As written; an IPv6 address without its brackets.
    std::string_view host;
    std::uint16_t port = 0;

    // The parameters this client reads, percent-decoded, plain text (unicode::isPlainText) of at most
    // maximumParameterBytes (maximumExtraBytes for extra); none when the link does not give them or gives them
    // empty. Parameter names are compared in ASCII lower case; pairs without a name are ignored.
    std::optional<std::string_view> type, security, encryption, flow;
    std::optional<std::string_view> sni, fp, pbk, sid, spx, alpn;
    std::optional<std::string_view> path, hostHeader, mode, extra;

    // "#NAME" percent-decoded ("+" stays "+"), plain text of at most maximumNameBytes; none when empty.
    std::optional<std::string_view> name;

    // True when the line begins with "vless://" in any letter case.
    static bool hasScheme(std::string_view line) noexcept;

    // The link of one line (no line break, no surrounding white space). A REALITY link must give its server's public
    // key and name (pbk and sni), without which the core cannot start it. Linear in the line; the buffer's storage
    // is reused from call to call, so a subscription of many links allocates for it only once.
    static std::variant<VLESSLink, Problem> parse(std::string_view line, std::string& buffer);
};

} // namespace quenvar
