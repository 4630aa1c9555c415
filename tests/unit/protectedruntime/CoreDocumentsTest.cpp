/*
 * Checks the JSON documents a core is started with: the small bootstrap document with one local
 * SOCKS inbound, and the full document prepared for each tunnel backend. Each test builds a
 * document from fixtures, lets the code under test change it, and parses the result again. The
 * main rule in both is that each connection a core dials leaves through the captured interface, so
 * both collect the interfaces with dialingInterfaces. Documents that break the expected form go
 * through outcomeOf, which turns the failure into a text to compare.
 */
#include "runtime/CoreDocuments.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using nlohmann::json;

// Every stream-settings leg of every outbound that dials out, with the interface each names.
std::vector<std::string> dialingInterfaces(const json& document) {
    std::vector<std::string> interfaces;
    for (const json& outbound : document.at("outbounds")) {
        // The protocol is compared in lower case, so a spelling such as Blackhole is treated like
        // blackhole.
        const std::string protocol = asciiLowercased(outbound.value("protocol", ""));
        // These two protocols dial nothing, so they have no interface to name, and stream settings
        // on them count as a failure.
        if (protocol == "blackhole" || protocol == "loopback") {
            EXPECT_FALSE(outbound.contains("streamSettings")) << outbound.dump();
            continue;
        }
        // An outbound can have several legs, such as a separate download connection. No legs at
        // all is recorded as a failure, and the empty default below lets the loop go on to the
        // other outbounds. The pointers refer into the document, which outlives them.
        const auto legs = streamSettingsLegs(outbound);
        EXPECT_TRUE(legs && !legs->empty()) << outbound.dump();
        for (const json* leg : legs.value_or(std::vector<const json*>{})) {
            interfaces.push_back(leg->value("sockopt", json::object()).value("interface", "<none>"));
        }
    }
    return interfaces;
}

TEST(BootstrapCoreDocument, OneSocksInboundForNativeAndTheOutboundBoundToTheInterface) {
    json outbound = realityOutbound();
    // A second leg with its own address: binding just the main connection would let the download
    // leave through another interface.
    outbound["streamSettings"]["xhttpSettings"]["downloadSettings"] = fixtures::realityDownloadLeg("203.0.113.11");
    const BootstrapEndpoint endpoint{34567, std::string(43, 'p')};
    const json document = json::parse(bootstrapCoreDocument(outbound, "eth0", endpoint));

    ASSERT_EQ(document.at("inbounds").size(), 1u);
    const json& inbound = document["inbounds"][0];
    EXPECT_EQ(inbound.at("protocol"), "socks");
    EXPECT_EQ(inbound.at("listen"), "127.0.0.1");
    EXPECT_EQ(inbound.at("port"), 34567);
    EXPECT_EQ(inbound.at("settings").at("auth"), "password");
    // The user name is fixed, and the password is the endpoint's own, so a client that knows the
    // endpoint can log in.
    EXPECT_EQ(inbound["settings"].at("accounts"), (json{{{"user", "native"}, {"pass", std::string(43, 'p')}}}));
    ASSERT_EQ(document.at("outbounds").size(), 1u);
    EXPECT_THAT(dialingInterfaces(document), ::testing::ElementsAre("eth0", "eth0")) << "the download leg too";
    // Binding changes the stream settings; the outbound's own settings must come through as they
    // were.
    EXPECT_EQ(document["outbounds"][0].at("settings"), outbound.at("settings"));
    EXPECT_EQ(endpoint.encoded(), R"({"password":")" + std::string(43, 'p') + R"(","port":34567})");
}

// The helper's documents for both backends: every dialing outbound leaves through the captured interface, the tun
// inbound gets the chosen name, and the listeners are every other inbound's.
TEST(PrepareCoreDocument, BindsEveryDialingOutboundAndNamesTheTunnel) {
    struct Row {
        const char* name;
        ConnectionBackend backend;
        std::optional<std::string> tunnel;
        CoreListeners listeners;
    };
    const Row rows[] = {
        {"Xray TUN", ConnectionBackend::xrayTUN, "utun4", {{10890, 10891}, {10891}}},
        {"Xray + sing-box TUN", ConnectionBackend::singBoxTUN, std::nullopt, {{10889, 10890, 10891}, {10891}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts the calls to the chooser: one for the document with a tun inbound, none for the
        // other, where a chosen name would have no use.
        int chosen = 0;
        const PreparedCore prepared = prepareCoreDocument(protectedCoreDocument(row.backend), "eth0", [&] {
            ++chosen;
            return std::string("utun4");
        });
        EXPECT_EQ(prepared.tunnel, row.tunnel);
        EXPECT_EQ(chosen, row.tunnel ? 1 : 0);
        EXPECT_EQ(prepared.listeners, row.listeners);
        const json document = json::parse(prepared.document);
        const std::vector<std::string> interfaces = dialingInterfaces(document);
        // Each also passes on an empty list, so the number of legs is checked first.
        EXPECT_GE(interfaces.size(), 3u) << "the proxy, freedom and DNS outbounds at least";
        EXPECT_THAT(interfaces, ::testing::Each(std::string("eth0")));
        for (const json& inbound : document.at("inbounds")) {
            if (inbound.at("protocol") == "tun") {
                EXPECT_EQ(inbound.at("settings").at("name"), "utun4");
            }
        }
    }
}

TEST(PrepareCoreDocument, RefusesWhatItCannotStartSoundly) {
    const json base = json::parse(protectedCoreDocument(ConnectionBackend::xrayTUN));
    // Each change works on a fresh copy of base, so a row differs from a good document in one
    // point and the changes do not add up.
    const auto changed = [&](const std::function<void(json&)>& change) {
        json document = base;
        change(document);
        return document.dump();
    };
    struct Row {
        const char* name;
        std::string document;
    };
    // The rows rely on the order in the fixture: inbound 0 is the tun, inbound 1 has a port of its
    // own, and outbound 0 has XHTTP settings.
    const std::vector<Row> rows = {
        {"not an object", "[]"},
        {"no inbounds", changed([](json& d) { d.erase("inbounds"); })},
        {"outbounds that are not objects", changed([](json& d) { d["outbounds"] = {"proxy"}; })},
        {"a second tun inbound", changed([](json& d) { d["inbounds"].push_back(d["inbounds"][0]); })},
        {"a port given as text", changed([](json& d) { d["inbounds"][1]["port"] = "10890"; })},
        {"port 0", changed([](json& d) { d["inbounds"][1]["port"] = 0; })},
        {"a download leg that is not an object",
         changed([](json& d) { d["outbounds"][0]["streamSettings"]["xhttpSettings"]["downloadSettings"] = 1; })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The chooser here returns a usable name, so the refusal comes from the document.
        EXPECT_EQ(outcomeOf([&] { prepareCoreDocument(row.document, "eth0", [] { return std::string("utun0"); }); }),
                  "format");
    }
    // An ordinary JSON parse would accept the repeated key and drop one of the two values. The
    // scan refuses it before a tunnel name is needed, so no chooser is given.
    EXPECT_THAT(outcomeOf([&] { prepareCoreDocument(R"({"inbounds":[],"inbounds":[]})", "eth0", {}); }),
                ::testing::StartsWith("ClientFailure"))
        << "the strict scan's own error";
}

} // namespace
} // namespace quenvar::test
