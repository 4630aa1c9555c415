#pragma once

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

    // Percent-decoded, a UUID.
    std::string id;
    // As written; an IPv6 address without its brackets.
    std::string host;
    std::uint16_t port = 0;

    // The parameters this client reads, percent-decoded, valid UTF-8 without control characters; none when the
    // link does not give them or gives them empty. Parameter names are compared in ASCII lower case.
    std::optional<std::string> type, security, encryption, flow;
    std::optional<std::string> sni, fp, pbk, sid, spx, alpn;
    std::optional<std::string> path, hostHeader, mode, extra;

    // "#NAME" percent-decoded ("+" stays "+"); none when empty.
    std::optional<std::string> name;

    // True when the line begins with "vless://" in any letter case.
    static bool hasScheme(std::string_view line) noexcept;

    // The link of one line (no line break, no surrounding white space). Linear in the line.
    static std::variant<VLESSLink, Problem> parse(std::string_view line);
};

} // namespace quenvar
