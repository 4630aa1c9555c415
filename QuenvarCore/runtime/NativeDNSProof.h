#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

class RandomSource;

// One DNS question for an A record and the check of its answer: the proof that the tunnel's local resolver reaches
// a real resolver. Nothing here throws; a refused name is none, every doubtful answer is false.
class NativeDNSProof {
public:
    NativeDNSProof() = delete;

    // A standard query with recursion desired for (name, A, IN). None unless the name is under 254 bytes and has two
    // or more labels of 1..63 bytes of a-z, 0-9 and "-" (upper case is refused, not folded; an empty label from a
    // leading, trailing or doubled dot is refused).
    static std::optional<std::string> query(std::string_view host, std::uint16_t id);

    // A query id drawn uniformly from 1..65535: a drawn 0 is drawn again rather than folded onto another value.
    // Throws what the source throws.
    static std::uint16_t randomQueryId(RandomSource& random);

    // True only for an answer to exactly this query (its id, the question echoed byte for byte, a response without
    // truncation, opcode or error, counts within 64) whose first A record of class IN holds a public IPv4 address.
    static bool checkAnswer(std::string_view answer, std::string_view query);

    // The offset right after the name that starts at `start`, or none: at most 128 labels, each inside the answer; a
    // compression pointer must point past the header and before `start` (never at itself or forward), and ends the
    // name; the label types 64..191 are refused.
    static std::optional<std::size_t> skipName(std::string_view answer, std::size_t start);

    // False for 0.0.0.0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16, 198.18/15 and 224.0.0.0 up.
    static bool isPublicIPv4(std::uint32_t address) noexcept;
};

} // namespace quenvar
