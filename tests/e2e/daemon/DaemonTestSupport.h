#pragma once

#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/HelperDaemonWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/unit/helper/HelperTestSupport.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

// One request from a process of its own: the same user as the test, another process id.
inline HelperResponse requestFromAnotherProcess(HelperDaemonWorld& daemon, const HelperRequest& request) {
    std::string received;
    daemon.inClient([&] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        const std::string line = request.encodedLine();
        const pid_t child = ::fork();
        if (child == 0) {
            const int socket = connectToHelperSocket();
            if (socket < 0 || ::write(socket, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                ::_exit(1);
            }
            char buffer[4096];
            ssize_t count = 0;
            while ((count = ::read(socket, buffer, sizeof buffer)) > 0) {
                if (::write(ends[1], buffer, static_cast<std::size_t>(count)) != count) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        ::close(ends[1]);
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
            if (count > 0) {
                received.append(buffer, static_cast<std::size_t>(count));
            }
        }
        ::close(ends[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    });
    const std::size_t end = received.find('\n');
    if (end == std::string::npos) {
        ADD_FAILURE() << "no reply from the other process: \"" << received << "\"";
        return {};
    }
    return HelperResponse::decode(std::string_view(received).substr(0, end + 1));
}

} // namespace quenvar::test
