/*
 * Builds a DNS query for one A record and decides whether a datagram is an acceptable answer to
 * it. `query` writes the header and question, and `checkAnswer` takes that same text back to
 * compare id and question and to find where the answer records begin. It then walks the records
 * with `skipName` until the first A record, whose address `isPublicIPv4` judges. No state is kept
 * between calls, so the caller must hold on to the query it sent.
 */
#include "QuenvarCore/runtime/NativeDNSProof.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Random.h"

#include <array>

namespace quenvar {
namespace {

constexpr std::size_t headerLength = 12;
// 12 header bytes, 1 byte for the end of the name and 4 for type and class.
constexpr std::size_t shortestQuery = 17;
constexpr std::size_t longestAnswer = 4096;
constexpr std::size_t longestName = 253;
constexpr std::size_t longestLabel = 63;
constexpr std::size_t mostLabels = 128;
constexpr unsigned mostRecords = 64;
constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t classIN = 1;

bool isLabelCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '-';
}

// The cast keeps bytes from 0x80 up from turning negative. Neither this nor `wordAt` checks the
// offset; callers do so first.
unsigned byteAt(std::string_view bytes, std::size_t offset) noexcept {
    return static_cast<unsigned char>(bytes[offset]);
}

// High byte first, as DNS sends it: 0x01 0x2C reads as 300.
unsigned wordAt(std::string_view bytes, std::size_t offset) noexcept {
    return byteAt(bytes, offset) << 8 | byteAt(bytes, offset + 1);
}

void appendWord(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

} // namespace

// For "dns.google" the question is 3, "dns", 6, "google", 0, then type and class. That makes 12 +
// 4 + 7 + 1 + 4 = 28 bytes.
std::optional<std::string> NativeDNSProof::query(std::string_view host, std::uint16_t id) {
    if (host.size() > longestName) {
        return std::nullopt;
    }
    std::string question;
    std::size_t labels = 0;
    for (std::size_t begin = 0;;) {
        const std::size_t dot = host.find('.', begin);
        const std::string_view label = host.substr(begin, dot == std::string_view::npos ? host.npos : dot - begin);
        if (label.empty() || label.size() > longestLabel) {
            return std::nullopt;
        }
        for (const char c : label) {
            if (!isLabelCharacter(c)) {
                return std::nullopt;
            }
        }
        // At most 63, so the top two bits stay clear and the byte cannot be read as a compression
        // pointer.
        question += static_cast<char>(label.size());
        question += label;
        ++labels;
        if (dot == std::string_view::npos) {
            break;
        }
        begin = dot + 1;
    }
    if (labels < 2) {
        return std::nullopt;
    }
    std::string out;
    appendWord(out, id);
    out += '\x01'; // a standard query, recursion desired
    out += '\x00';
    appendWord(out, 1); // one question
    appendWord(out, 0);
    appendWord(out, 0);
    appendWord(out, 0);
    out += question;
    out += '\x00';
    appendWord(out, typeA);
    appendWord(out, classIN);
    return out;
}

// Finds only where the name ends; a pointer's target is checked for range but not followed. For C0
// 0C the target is 12, the question's name, and the result is two bytes further on.
std::optional<std::size_t> NativeDNSProof::skipName(std::string_view answer, std::size_t start) {
    std::size_t offset = start;
    for (std::size_t labels = 0;;) {
        if (offset >= answer.size()) {
            return std::nullopt;
        }
        const unsigned length = byteAt(answer, offset);
        if (length == 0) {
            return offset + 1;
        }
        if (length >= 0xC0) {
            if (offset + 1 >= answer.size()) {
                return std::nullopt;
            }
            // Pointers only ever lead back to a name already passed, so no walk can loop.
            const std::size_t target = wordAt(answer, offset) & 0x3FFF;
            // Compared with `start`, not `offset`, so a pointer that follows some labels cannot
            // lead back into its own name either.
            if (target < headerLength || target >= start) {
                return std::nullopt;
            }
            return offset + 2;
        }
        if (length >= 64 || ++labels > mostLabels) {
            return std::nullopt;
        }
        // The label, and at least the byte that follows it, lie inside the answer.
        if (offset + 1 + length >= answer.size()) {
            return std::nullopt;
        }
        offset += 1 + length;
    }
}

bool NativeDNSProof::isPublicIPv4(std::uint32_t address) noexcept {
    const auto inNetwork = [address](std::uint32_t network, int prefix) {
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (address & mask) == network;
    };
    return !(inNetwork(0x00000000, 8) || inNetwork(0x0A000000, 8) || inNetwork(0x64400000, 10) ||
             inNetwork(0x7F000000, 8) || inNetwork(0xA9FE0000, 16) || inNetwork(0xAC100000, 12) ||
             inNetwork(0xC0A80000, 16) || inNetwork(0xC6120000, 15) || address >= 0xE0000000);
}

bool NativeDNSProof::checkAnswer(std::string_view answer, std::string_view query) {
    // These sizes make the fixed header reads and the question comparison below stay inside both
    // texts.
    if (answer.size() < headerLength || answer.size() > longestAnswer || query.size() < shortestQuery ||
        answer.size() < query.size()) {
        return false;
    }
    if (answer.substr(0, 2) != query.substr(0, 2)) {
        return false;
    }
    // A response (QR), opcode 0, not truncated; authoritative and recursion-desired bits may be either.
    if ((byteAt(answer, 2) & 0xFA) != 0x80 || (byteAt(answer, 3) & 0x0F) != 0) {
        return false;
    }
    if (wordAt(answer, 4) != 1 ||
        answer.substr(headerLength, query.size() - headerLength) != query.substr(headerLength)) {
        return false;
    }
    const unsigned answers = wordAt(answer, 6);
    // The authority and additional counts are only bounded; those records are not walked.
    if (answers < 1 || answers > mostRecords || wordAt(answer, 8) > mostRecords || wordAt(answer, 10) > mostRecords) {
        return false;
    }
    // The question was echoed unchanged, so the first record starts exactly where the query would
    // end.
    std::size_t offset = query.size();
    for (unsigned record = 0; record < answers; ++record) {
        const std::optional<std::size_t> fixed = skipName(answer, offset);
        // After the name come type (2), class (2), time to live (4) and data length (2), 10 bytes
        // in all.
        if (!fixed || *fixed + 10 > answer.size()) {
            return false;
        }
        const unsigned type = wordAt(answer, *fixed);
        const unsigned recordClass = wordAt(answer, *fixed + 2);
        const std::size_t dataLength = wordAt(answer, *fixed + 8);
        const std::size_t data = *fixed + 10;
        if (data + dataLength > answer.size()) {
            return false;
        }
        if (type == typeA && recordClass == classIN && dataLength == 4) {
            const std::uint32_t address = static_cast<std::uint32_t>(byteAt(answer, data)) << 24 |
                                          byteAt(answer, data + 1) << 16 | byteAt(answer, data + 2) << 8 |
                                          byteAt(answer, data + 3);
            // The first A record decides: a private address is not passed over for a public one
            // behind it. Other records, such as a CNAME ahead of it, are skipped.
            return isPublicIPv4(address);
        }
        offset = data + dataLength;
    }
    return false;
}

std::uint16_t NativeDNSProof::randomQueryId(RandomSource& random) {
    for (;;) {
        std::array<unsigned char, 2> bytes{};
        random.fill(bytes.data(), bytes.size());
        const auto id = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
        if (id != 0) {
            return id;
        }
    }
}

} // namespace quenvar
