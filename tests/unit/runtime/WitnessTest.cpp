/*
 * Checks the two kinds of witness reply: the tunnel witness, which carries three flags with an
 * interface name and index, and the listener witness, which carries the flags alone. Name and
 * index are first tested through isValid and the constructor, then both encoders are compared and
 * read back. The last two tests feed the parsers hand-written replies, and outcomeOf names how
 * each one ended. A reply passes when its flags are the literal true, its keys are exactly the
 * expected ones and its size is within the limit.
 */
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// isValid and the constructor have to agree: a pair that isValid refuses must also make the
// constructor throw, so an object with a bad name or index cannot come about this way.
TEST(TunnelWitnessTest, NameIsUtunWithACanonicalUnitAndIndexIsPositiveSigned) {
    struct Row {
        const char* name;
        std::uint32_t index;
        bool valid;
    };
    // The unit has to fit 32 unsigned bits, so 4294967295 passes and 4294967296 does not, and it
    // has one spelling, so 01 is refused. The index is passed unsigned but must fit a positive
    // signed 32-bit number: 2147483647 passes, 2147483648 and 0 do not.
    const Row rows[] = {
        {"utun0", 1, true},
        {"utun7", 2147483647u, true},
        {"utun4294967295", 5, true},
        {"utun4294967296", 5, false},
        {"utun01", 5, false},
        {"utun", 5, false},
        {"utun+1", 5, false},
        {"utun-1", 5, false},
        {"utun 1", 5, false},
        {"tun0", 5, false},
        {"Utun0", 5, false},
        {"utun0", 0, false},
        {"utun0", 2147483648u, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " index " + std::to_string(row.index));
        EXPECT_EQ(NativeDesktopTunnelWitness::isValid(row.name, row.index), row.valid);
        if (row.valid) {
            const NativeDesktopTunnelWitness witness(row.name, row.index);
            EXPECT_EQ(witness.interfaceName, row.name);
            EXPECT_EQ(witness.interfaceIndex, row.index);
        } else {
            // Catches the runtime failure type alone. ADD_FAILURE reports a constructor that
            // returns normally, and an exception of another type leaves the block and fails the
            // test.
            try {
                NativeDesktopTunnelWitness(row.name, row.index);
                ADD_FAILURE() << "accepted";
            } catch (const NativeDesktopRuntimeFailure& failure) {
                EXPECT_EQ(failure.code(), NativeDesktopRuntimeFailureCode::format);
            }
        }
    }
}

// The text is compared exactly, which fixes the key order, and is then given to the parser, so
// writer and reader cannot drift apart unnoticed.
TEST(TunnelWitnessTest, EncodedRepliesAreSortedAndReadBack) {
    EXPECT_EQ(NativeDesktopTunnelWitness::encoded("utun4", 9),
              R"({"dnsTCP":true,"dnsUDP":true,"healthTCP":true,"interfaceIndex":9,"interfaceName":"utun4"})");
    EXPECT_EQ(NativeDesktopTunnelWitness::parse(NativeDesktopTunnelWitness::encoded("utun4", 9)),
              NativeDesktopTunnelWitness("utun4", 9));
    EXPECT_EQ(NativeDesktopListenerWitness::encoded(), R"({"dnsTCP":true,"dnsUDP":true,"healthTCP":true})");
    EXPECT_EQ(test::outcomeOf([] { NativeDesktopListenerWitness::parse(NativeDesktopListenerWitness::encoded()); }),
              "passes");
}

// A tunnel witness reply with `members` after the three flags (or in their place when `flags` is given).
std::string tunnelReply(const std::string& members,
                        const std::string& flags = R"("dnsTCP":true,"dnsUDP":true,"healthTCP":true)") {
    // The comma is added when both parts have text; with one part empty it would make the JSON
    // invalid, and the row would fail for the wrong reason.
    return "{" + flags + (flags.empty() || members.empty() ? "" : ",") + members + "}";
}

TEST(TunnelWitnessTest, TunnelRepliesAreReadInOneStrictForm) {
    const std::string good = R"("interfaceIndex":9,"interfaceName":"utun4")";
    struct Row {
        const char* name;
        std::string reply;
        std::string outcome;
    };
    // 4294967305 is 2^32 + 9 and would pass as 9 if it were cut to 32 bits. An empty reply ends in
    // format while a lone brace ends in ClientFailure.format, so emptiness is caught before the
    // JSON parser runs. The plain reply has 89 bytes; 423 spaces bring it to the limit of 512,
    // which shows that trailing white space counts towards the size.
    const Row rows[] = {
        {"sorted", tunnelReply(good), "passes"},
        {"white space and any order",
         R"( { "interfaceName" : "utun4", "healthTCP" : true, "interfaceIndex" : 9, "dnsUDP" : true, "dnsTCP" : true } )",
         "passes"},
        {"healthTCP false", tunnelReply(good, R"("dnsTCP":true,"dnsUDP":true,"healthTCP":false)"), "format"},
        {"healthTCP 1", tunnelReply(good, R"("dnsTCP":true,"dnsUDP":true,"healthTCP":1)"), "format"},
        {"dnsUDP \"true\"", tunnelReply(good, R"("dnsTCP":true,"dnsUDP":"true","healthTCP":true)"), "format"},
        {"dnsTCP null", tunnelReply(good, R"("dnsTCP":null,"dnsUDP":true,"healthTCP":true)"), "format"},
        {"a sixth key", tunnelReply(good + R"(,"mtu":1500)"), "format"},
        {"no index", tunnelReply(R"("interfaceName":"utun4")"), "format"},
        {"index 9.0", tunnelReply(R"("interfaceIndex":9.0,"interfaceName":"utun4")"), "format"},
        {"index 9e0", tunnelReply(R"("interfaceIndex":9e0,"interfaceName":"utun4")"), "format"},
        {"index -9", tunnelReply(R"("interfaceIndex":-9,"interfaceName":"utun4")"), "format"},
        {"index \"9\"", tunnelReply(R"("interfaceIndex":"9","interfaceName":"utun4")"), "format"},
        {"index true", tunnelReply(R"("interfaceIndex":true,"interfaceName":"utun4")"), "format"},
        {"index 0", tunnelReply(R"("interfaceIndex":0,"interfaceName":"utun4")"), "format"},
        {"index 2147483648", tunnelReply(R"("interfaceIndex":2147483648,"interfaceName":"utun4")"), "format"},
        {"index 4294967305 wraps to 9", tunnelReply(R"("interfaceIndex":4294967305,"interfaceName":"utun4")"),
         "format"},
        {"name en0", tunnelReply(R"("interfaceIndex":9,"interfaceName":"en0")"), "format"},
        {"name utun01", tunnelReply(R"("interfaceIndex":9,"interfaceName":"utun01")"), "format"},
        {"name a number", tunnelReply(R"("interfaceIndex":9,"interfaceName":4)"), "format"},
        {"name with an escaped NUL", tunnelReply(R"("interfaceIndex":9,"interfaceName":"utun4\u0000")"), "format"},
        {"duplicate key", tunnelReply(good + R"(,"InterfaceName":"utun5")"), "ClientFailure.format"},
        {"not JSON", "{", "ClientFailure.format"},
        {"an array", "[]", "format"},
        {"empty", "", "format"},
        {"512 bytes", tunnelReply(good) + std::string(512 - tunnelReply(good).size(), ' '), "passes"},
        {"513 bytes", tunnelReply(good) + std::string(513 - tunnelReply(good).size(), ' '), "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Stays empty when parse throws, so a refused row has no witness to compare.
        std::optional<NativeDesktopTunnelWitness> witness;
        EXPECT_EQ(test::outcomeOf([&] { witness = NativeDesktopTunnelWitness::parse(row.reply); }), row.outcome);
        if (row.outcome == "passes") {
            // ASSERT ends the test here if there is no witness, because the next line dereferences
            // it. The accepted rows all describe utun4 with index 9, so one expected value serves
            // them all.
            ASSERT_TRUE(witness);
            EXPECT_EQ(*witness, NativeDesktopTunnelWitness("utun4", 9));
        }
    }
}

TEST(TunnelWitnessTest, ListenerRepliesAreReadInOneStrictForm) {
    const std::string good = R"({"dnsTCP":true,"dnsUDP":true,"healthTCP":true})";
    struct Row {
        const char* name;
        std::string reply;
        std::string outcome;
    };
    // The tunnel shape is refused here even though it contains the three flags, so one kind of
    // reply cannot stand in for the other. DNSTCP repeats dnsTCP in another case and is reported
    // by the JSON parser as a duplicate, not as an extra key. The plain reply has 46 bytes, and 82
    // spaces bring it to the limit of 128.
    const Row rows[] = {
        {"sorted", good, "passes"},
        {"any order", R"({"healthTCP":true,"dnsTCP":true,"dnsUDP":true})", "passes"},
        {"with interfaceName", R"({"dnsTCP":true,"dnsUDP":true,"healthTCP":true,"interfaceName":"utun4"})", "format"},
        {"the tunnel shape", NativeDesktopTunnelWitness::encoded("utun4", 9), "format"},
        {"dnsUDP missing", R"({"dnsTCP":true,"healthTCP":true})", "format"},
        {"dnsTCP false", R"({"dnsTCP":false,"dnsUDP":true,"healthTCP":true})", "format"},
        {"healthTCP 1", R"({"dnsTCP":true,"dnsUDP":true,"healthTCP":1})", "format"},
        {"duplicate key", R"({"dnsTCP":true,"dnsUDP":true,"healthTCP":true,"DNSTCP":true})", "ClientFailure.format"},
        {"128 bytes", good + std::string(128 - good.size(), ' '), "passes"},
        {"129 bytes", good + std::string(129 - good.size(), ' '), "format"},
        {"empty", "", "format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(test::outcomeOf([&] { NativeDesktopListenerWitness::parse(row.reply); }), row.outcome);
    }
}

} // namespace
} // namespace quenvar
