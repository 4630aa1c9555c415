/*
 * Puts interface names and indexes through the predicate, the constructor and the decoder and
 * expects the three to agree. A table row is turned into JSON text by one helper, and a second
 * helper decodes it and reduces whatever is thrown to an outcome that can be compared. The
 * remaining tests pin the exact encoded bytes and sort refused documents into those the identity's
 * own rule rejects and those that fail earlier, as JSON. Both table tests trace the row, so a
 * failure shows which input caused it.
 */
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Both arguments are pasted in without escaping. A caller can therefore give an index that is no
// integer, such as 4.0, null or a quoted "4", and a name holding a JSON escape. A raw quote or
// backslash in the name would change the document's structure.
std::string documentOf(std::string_view name, std::string_view index) {
    return "{\"interfaceIndex\":" + std::string(index) + ",\"interfaceName\":\"" + std::string(name) + "\"}";
}

// How a decode ended: the identity, or the kind of failure.
enum class Outcome { accepted, runtimeFormat, clientFormat, readerError, other };

// The failure's code is checked as well as its type, so a known failure with another code becomes
// other. The table rows expect neither readerError nor other, so a reader error escaping decode
// shows as a mismatch instead of ending the test.
Outcome decodeOutcome(const std::string& bytes) {
    try {
        NativeDesktopPhysicalIdentity::decode(bytes);
        return Outcome::accepted;
    } catch (const NativeDesktopRuntimeFailure& failure) {
        return failure.code() == NativeDesktopRuntimeFailureCode::format ? Outcome::runtimeFormat : Outcome::other;
    } catch (const ClientFailure& failure) {
        return failure.code() == ClientFailureCode::format ? Outcome::clientFormat : Outcome::other;
    } catch (const StrictJSONError&) {
        return Outcome::readerError;
    } catch (...) {
        return Outcome::other;
    }
}

TEST(PhysicalIdentityTest, NamesAndIndexesPassTheRuleInTheInitializerAndTheDecoder) {
    struct Row {
        std::string name;
        std::uint32_t index;
        bool accepted;
    };
    // The rows sit on both sides of the limits: 15 bytes of name pass and 16 fail, index 1 to
    // 2147483647 is the range, and 0 and 2147483648 fall just outside it.
    const Row rows[] = {
        {"en0", 4, true},
        {"bridge0", 4, true},
        {"pdp_ip0", 4, true},
        {"eth0", 2, true},
        {"enp3s0", 2, true},
        {"wlp2s0", 3, true},
        {"wwan0", 5, true},
        {"wg0", 6, true}, // the type, not the name, keeps tunnels out
        {"qvphy0", 7, true},
        {"Tun0", 4, true}, // prefixes are compared case-sensitively
        {"LO0", 4, true},
        {std::string(15, 'e'), 4, true},
        {std::string(16, 'e'), 4, false},
        {"lo", 1, false},
        {"lo0", 1, false},
        {"utun3", 4, false},
        {"tun0", 4, false},
        {"tap1", 4, false},
        {"ipsec0", 4, false},
        {"ppp0", 4, false},
        {"eth0.100", 4, false},
        {"br-3f2a", 4, false},
        {"veth-a", 4, false},
        {"en-0", 4, false},
        {"en0:1", 4, false},
        {"en0 ", 4, false}, // nothing is trimmed
        {"", 4, false},
        {"ét0", 4, false},
        {"en0", 0, false},
        {"en0", 2'147'483'647u, true},
        {"en0", 2'147'483'648u, false},
        {"en0", 4'294'967'295u, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.name + "\" index " + std::to_string(row.index));
        // The predicate sees the name alone, so a row refused for its index must still pass here.
        // For "en0" with index 0, accepted is false but the index test makes the expected value
        // true; for "lo" with index 1 it stays false.
        EXPECT_EQ(isPhysicalInterfaceName(row.name), row.accepted || row.index == 0 || row.index > 2'147'483'647u);
        std::optional<NativeDesktopPhysicalIdentity> made;
        try {
            // When the constructor throws, the optional stays empty, so has_value below tells
            // whether the pair was accepted.
            made.emplace(row.name, row.index);
        } catch (const NativeDesktopRuntimeFailure& failure) {
            EXPECT_EQ(failure.code(), NativeDesktopRuntimeFailureCode::format);
        }
        EXPECT_EQ(made.has_value(), row.accepted);
        EXPECT_EQ(decodeOutcome(documentOf(row.name, std::to_string(row.index))),
                  row.accepted ? Outcome::accepted : Outcome::runtimeFormat);
    }
}

TEST(PhysicalIdentityTest, EncodesTheExactSortedFormAndDecodesItBack) {
    const NativeDesktopPhysicalIdentity identity("en0", 4);
    const std::string bytes = identity.encoded();
    EXPECT_EQ(bytes, "{\"interfaceIndex\":4,\"interfaceName\":\"en0\"}");
    // The bytes up to and including the comma are 20, and the name member with the closing brace
    // is 22.
    EXPECT_EQ(bytes.size(), 42u);
    const NativeDesktopPhysicalIdentity decoded = NativeDesktopPhysicalIdentity::decode(bytes);
    EXPECT_EQ(decoded, identity);
    EXPECT_EQ(decoded.interfaceName(), "en0");
    EXPECT_EQ(decoded.interfaceIndex(), 4u);
    EXPECT_EQ(NativeDesktopPhysicalIdentity("qvphy1", 2'147'483'647u).encoded(),
              "{\"interfaceIndex\":2147483647,\"interfaceName\":\"qvphy1\"}");

    // White space and member order are free on reading.
    EXPECT_EQ(NativeDesktopPhysicalIdentity::decode(" {\n\"interfaceName\" : \"en0\",\t\"interfaceIndex\":4 }\r\n"),
              identity);
}

TEST(PhysicalIdentityTest, DocumentsOfAnyOtherFormAreRefused) {
    // These are 42 bytes, so the padding is 214 spaces. White space after the value is valid JSON,
    // which leaves length as the one difference between the 256 and 257 byte rows.
    const std::string valid = documentOf("en0", "4");
    // Padded with white space to exactly 256 bytes, then one more.
    const std::string padded = valid + std::string(256 - valid.size(), ' ');
    struct Row {
        const char* name;
        std::string bytes;
        Outcome outcome;
    };
    // Well-formed JSON that breaks the identity's rule ends as runtimeFormat, while broken syntax,
    // a repeated name and a number too large for a double end as clientFormat. The index beyond 64
    // bits is 2^64 + 1, which would wrap to the acceptable index 1 if it were cut to 64 bits.
    const Row rows[] = {
        {"256 bytes", padded, Outcome::accepted},
        {"257 bytes", padded + " ", Outcome::runtimeFormat},
        {"empty", "", Outcome::runtimeFormat},
        {"index 4.0", documentOf("en0", "4.0"), Outcome::runtimeFormat},
        {"index 4e0", documentOf("en0", "4e0"), Outcome::runtimeFormat},
        {"index string", documentOf("en0", "\"4\""), Outcome::runtimeFormat},
        {"index true", documentOf("en0", "true"), Outcome::runtimeFormat},
        {"index null", documentOf("en0", "null"), Outcome::runtimeFormat},
        {"index -1", documentOf("en0", "-1"), Outcome::runtimeFormat},
        {"index -0", documentOf("en0", "-0"), Outcome::runtimeFormat},
        {"index 0", documentOf("en0", "0"), Outcome::runtimeFormat},
        {"index 2147483648", documentOf("en0", "2147483648"), Outcome::runtimeFormat},
        {"index 4294967296", documentOf("en0", "4294967296"), Outcome::runtimeFormat},
        {"index beyond 64 bits", documentOf("en0", "18446744073709551617"), Outcome::runtimeFormat},
        {"name a number", "{\"interfaceIndex\":4,\"interfaceName\":7}", Outcome::runtimeFormat},
        {"third member", "{\"interfaceIndex\":4,\"interfaceName\":\"en0\",\"x\":1}", Outcome::runtimeFormat},
        {"no name", "{\"interfaceIndex\":4}", Outcome::runtimeFormat},
        {"names differing in case", "{\"interfaceIndex\":4,\"InterfaceName\":\"en0\"}", Outcome::runtimeFormat},
        {"array", "[4,\"en0\"]", Outcome::runtimeFormat},
        {"string", "\"en0\"", Outcome::runtimeFormat},
        {"name escaped to a space", documentOf("en\\u0020", "4"), Outcome::runtimeFormat},
        {"name twice", "{\"interfaceIndex\":4,\"interfaceName\":\"en0\",\"interfaceName\":\"en1\"}",
         Outcome::clientFormat},
        {"name twice under case folding", "{\"interfaceIndex\":4,\"interfaceName\":\"en0\",\"INTERFACENAME\":\"e\"}",
         Outcome::clientFormat},
        {"not JSON", "{\"interfaceIndex\":4,", Outcome::clientFormat},
        {"overflowing number", documentOf("en0", "1e400"), Outcome::clientFormat},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeOutcome(row.bytes), row.outcome);
    }
}

} // namespace
} // namespace quenvar
