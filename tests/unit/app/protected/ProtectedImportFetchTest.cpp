#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedImport.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/Socks5StandIn.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/app/ModelTestSupport.h"
#include "tests/unit/app/NativeDocumentFixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using test::ScriptedHTTPSServer;
using test::ScriptedResponse;
using test::Socks5StandIn;
using test::TestPKI;

const std::string apiHost = ServiceEndpoints::standard().apiHost;
const std::string installationID(test::nativeInstallationID);
const std::string password = encodeBase64URLUnpadded(std::string(32, '\x42'));
constexpr std::int64_t serverDate = 1'700'000'000;

// The Date equals the wall time the fixture pins, so server time and local time agree in these
// tests.
ScriptedResponse json(std::string body) {
    return {.headers = {{"Content-Type", "application/json"}, {"Date", *formatIMFFixdate(serverDate)}},
            .body = std::move(body)};
}

class ProtectedImportFetchTest : public ::testing::Test {
protected:
    HTTPSResponse fetch() {
        NativeRoutingEnvironment routing{std::make_shared<HTTPSClient>(), BundleInfo{}, &clock,
                                         [this](HTTPSRequest& request) {
                                             request.caBundle = pki.ca().certificateFile;
                                         }};
        return NativeDesktopProtectedImport::fetchSubscription(routing, link, installationID,
                                                               NativeProbeEndpoint{standIn.port(), password}, {});
    }

    ProtectedImportFetchTest() { clock.setWall(Clock::WallTime(std::chrono::seconds(serverDate))); }

    test::ModelClock clock;
    TestPKI pki{{apiHost}};
    ScriptedHTTPSServer server{pki.server()};
    Socks5StandIn standIn{Socks5StandIn::Credentials{"native", password}, {{apiHost, server.port()}}};
    const Url link = *Url::parse("https://sub.quenvar.net/AbCdEf0123456789");
};

TEST_F(ProtectedImportFetchTest, TheSessionAndTheAccountThroughTheEndpointBecomeTheSubscription) {
    server.script("/native/v1/session",
                  json(test::nativeImportSessionDocument(serverDate - 10, serverDate + 60).dump()));
    server.script("/native/v1/account", json(test::nativeAccountDocument("active", serverDate)));
    const HTTPSResponse response = fetch();

    EXPECT_EQ(response.status, 200);
    const std::vector<HTTPSHeaders::Field> headers = {
        {"Content-Type", "application/json"},
        {"profile-title", "Quenvar VPN"},
        {"subscription-userinfo", "upload=0; download=1024; total=4096; expire=1800000000"},
    };
    // The fields are compared as an ordered list, so a different order or an extra header fails
    // too.
    EXPECT_EQ(response.headers.fields(), headers);
    // de-1 and nl-1; the restricted de-r between them stays out.
    std::vector<std::string> remarks;
    for (const auto& entry : nlohmann::json::parse(response.body)) {
        remarks.push_back(entry.at("remarks"));
    }
    EXPECT_EQ(remarks, (std::vector<std::string>{"route 0", "route 2"}));

    const auto sent = server.requests();
    // An ASSERT, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/native/v1/session");
    EXPECT_EQ(sent[0].header("X-Native-Transport"), "private-v2");
    EXPECT_EQ(sent[0].header("X-Native-Bypass"), "1");
    EXPECT_EQ(sent[1].target, "/native/v1/account");
    const auto proxied = standIn.requests();
    ASSERT_EQ(proxied.size(), 2u);
    for (const auto& request : proxied) {
        EXPECT_EQ(request.credentials, (Socks5StandIn::Credentials{"native", password}));
        EXPECT_EQ(request.addressType, Socks5StandIn::AddressType::domain);
    }
}

TEST_F(ProtectedImportFetchTest, ALimitedAccountIsTheTrafficLimitAfterBothReads) {
    server.script("/native/v1/session",
                  json(test::nativeImportSessionDocument(serverDate - 10, serverDate + 60).dump()));
    server.script("/native/v1/account", json(test::nativeAccountDocument("limited", serverDate)));
    try {
        fetch();
        // A normal return has to be reported by hand, or the test would pass without an exception.
        ADD_FAILURE() << "imported";
    } catch (const ClientFailure& failure) {
        EXPECT_EQ(failure.code(), ClientFailureCode::trafficLimit);
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

} // namespace
} // namespace quenvar
