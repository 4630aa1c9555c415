#pragma once

#include "tests/support/ScriptedHTTPSServer.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar::test {

// The service's side of the protected runtime's contract (runtime/ServiceContract.md), written from that document
// and served by a ScriptedHTTPSServer: the bootstrap, the import challenge and the import commit, and a stub of the
// routing API that a client reaches through the runtime's bootstrap core. Grants and nonces are its own state: a
// commit succeeds only for a nonce it issued for that token and installation, unexpired and unused.
class FakeRuntimeService {
public:
    static constexpr const char* bootstrapTarget = "/runtime/v1/bootstrap";
    static constexpr const char* challengeTarget = "/runtime/v1/import/challenge";
    static constexpr const char* commitTarget = "/runtime/v1/import/commit";
    static constexpr const char* routingStubTarget = "/native/v1/session";
    static constexpr const char* routingStubBody = R"({"stub":"routing"})";

    // The bootstrap's outbound dials `outboundAddress`, an address of the internet namespace.
    FakeRuntimeService(ScriptedHTTPSServer& server, std::string outboundAddress);

    // The outbound every later bootstrap hands out; the default is vless over REALITY and xhttp.
    void setOutbound(nlohmann::json outbound);
    const nlohmann::json& defaultOutbound() const noexcept { return defaultOutbound_; }
    // How long later grants last (600 s by default); a short one lets a test outlive it.
    void setGrantLifetime(std::chrono::seconds lifetime);

    // The requests of one call, in order.
    std::vector<RecordedRequest> requests(const std::string& target) const;
    std::vector<std::string> issuedNonces() const;

private:
    struct Nonce {
        std::string value;
        std::string token;
        std::string installation;
        std::chrono::system_clock::time_point expires;
        bool used = false;
    };

    ScriptedResponse bootstrap(const RecordedRequest& request);
    ScriptedResponse challenge(const RecordedRequest& request);
    ScriptedResponse commit(const RecordedRequest& request);

    ScriptedHTTPSServer& server_;
    nlohmann::json defaultOutbound_;
    mutable std::mutex mutex_;
    nlohmann::json outbound_;
    std::chrono::seconds grantLifetime_{600};
    std::vector<Nonce> nonces_;
};

} // namespace quenvar::test
