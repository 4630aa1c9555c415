/*
 * Drives a scripted HTTPS server over loopback through HTTPSClient, first with a handler and then
 * with a fixed script on the same path, and reads back what the server recorded.
 */
#include "tests/support/ScriptedHTTPSServer.h"

#include "QuenvarCore/platform/HTTPSClient.h"
#include "tests/support/TestPKI.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;

// A handler answers from the request and the server's own state, and every recorded request carries its peer.
TEST(ScriptedHTTPSServer, AHandlerAnswersFromTheRequestAndThePeerIsRecorded) {
    TestPKI pki{{"service.example.test"}};
    ScriptedHTTPSServer server(pki.server());
    int calls = 0;
    server.handle("/count", [&](const RecordedRequest& request) {
        return ScriptedResponse{.body = std::to_string(++calls) + ":" + request.body};
    });
    HTTPSClient client;
    HTTPSRequest request;
    request.method = "POST";
    request.url = "https://service.example.test/count";
    request.body = "hello";
    request.caBundle = pki.ca().certificateFile;
    // Sends connections for the URL's host to the server's local port, so the request keeps the
    // name the test PKI was built with and needs no DNS entry.
    request.connectTo = {"service.example.test:443:127.0.0.1:" + std::to_string(server.port())};
    request.totalTimeout = 5s;
    EXPECT_EQ(client.perform(request, {}).body, "1:hello");
    EXPECT_EQ(client.perform(request, {}).body, "2:hello");

    server.script("/count", {.body = "scripted"});
    EXPECT_EQ(client.perform(request, {}).body, "scripted") << "a script replaces the handler";
    // All three calls are recorded, whether a handler or a script answered them.
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[0].peerAddress, "127.0.0.1");
}

} // namespace
} // namespace quenvar::test
