#pragma once

#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"
#include "tests/support/Eventually.h"
#include "tests/support/HelperDaemonWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/unit/helper/HelperTestSupport.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {

// The start configuration the application sends for a location of the service, with this backend.
inline std::string startConfiguration(ConnectionBackend backend) {
    HelperBackendSettings settings;
    settings.mode = backend;
    return receivedDocument(fixtures::routeConfiguration(), settings).dump();
}

inline std::filesystem::path stateFile(const char* name) {
    return std::filesystem::path(HelperDaemonWorld::stateDirectory) / name;
}

// The daemon's core journal as the client namespace holds it.
inline std::string journal(const HelperDaemonWorld& daemon) {
    return daemon.readClientFile(stateFile("xray.log"));
}

struct CurlRun {
    int status = -1;
    std::string output; // the HTTP status
    std::string errors;
};

// The real curl inside the client namespaces, as a program of the user runs it (names through the system resolver).
inline CurlRun curlInClient(const HelperDaemonWorld& daemon, std::vector<std::string> routing, const std::string& url) {
    CurlRun run;
    daemon.inClient([&] {
        FixedCommand command;
        command.executable = "/usr/bin/curl";
        command.arguments = {"--disable", "--silent", "--fail", "--max-time", "5"};
        command.arguments.insert(command.arguments.end(), routing.begin(), routing.end());
        for (const char* argument : {"--output", "/dev/null", "--write-out", "%{http_code} %{errormsg}"}) {
            command.arguments.push_back(argument);
        }
        command.arguments.push_back(url);
        command.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        command.timeout = std::chrono::seconds(10);
        const FixedCommandResult result = runFixedCommand(command);
        run.status = result.exitStatus;
        run.output = result.output.substr(0, result.output.find(' '));
        run.errors = result.output;
    });
    return run;
}

// curl's routing for the first endpoint's name at the address only a tunnel reaches.
inline std::vector<std::string> tunnelOnly(HelperDaemonWorld& daemon) {
    return {"--noproxy",  "*",
            "--max-time", "3",
            "--resolve",  daemon.world().endpoints()[0].host + ":443:" + HelperDaemonWorld::tunnelOnlyAddress};
}

// After a full teardown: no core, tunnel, route, DNS lease or redirect, proxy setting or snapshot beyond what the
// world had before the session.
inline void expectNothingLeft(const HelperDaemonWorld& daemon, const HelperDaemonWorld::Leftovers& before) {
    const HelperDaemonWorld::Leftovers after = daemon.leftovers();
    EXPECT_THAT(after.processes, ::testing::IsEmpty()) << "no core outlives the teardown";
    EXPECT_EQ(after.links, before.links);
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.resolvConf, before.resolvConf);
    EXPECT_FALSE(after.dnsRedirect);
    EXPECT_FALSE(after.leaseRecord);
    EXPECT_EQ(after.proxyMode, before.proxyMode);
    EXPECT_EQ(after.proxySocksHost, before.proxySocksHost);
    EXPECT_FALSE(after.proxySnapshot);
}

} // namespace quenvar::test
