#pragma once

// The protected runtime as the helper runs it (root only): the built and signed QuenvarProtectedRuntime in the
// helper-tools directory of a namespace world (tmpfs over /usr/local and /var/lib in the client's mount namespace,
// the client's own sysfs on /sys), the stand-in Xray beside it, the fake service at the runtime host and the probe
// host in the hosts file. The captured link is eth0; a second veth, eth1, to the internet namespace holds the
// default routes and the more specific routes to the documentation networks, so that only a socket pinned to eth0
// leaves through it.

#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/StandIns.h"
#include "tests/support/TestWorld.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar::test {

inline constexpr const char* runtimeToolsDirectory = "/usr/local/libexec/org.quenvar.vpn";
inline constexpr const char* runtimeDirectory = "/var/lib/QuenvarVPN/ProtectedRuntime";
inline constexpr const char* subscriptionToken = "subscription-token_1";
inline constexpr const char* installationID = "0123456789abcdef0123456789abcdef";

class RuntimeWorld {
public:
    RuntimeWorld();
    ~RuntimeWorld();
    RuntimeWorld(const RuntimeWorld&) = delete;
    RuntimeWorld& operator=(const RuntimeWorld&) = delete;

    TestWorld& world() noexcept { return world_; }
    FakeRuntimeService& service() noexcept { return *service_; }
    ScriptedHTTPSServer& server() noexcept { return *server_; }
    const std::string& serviceAddress() const noexcept { return serviceAddress_; }

    // Runs `work` inside the client namespaces, where the runtime, its cores and files are.
    void inClient(const std::function<void()>& work) const { world_.namespaces().runInClient(work); }

    // The launcher's verification of the installed runtime with the values the build compiled into the helper.
    static NativeDesktopRuntimeLauncher::Configuration launcherConfiguration();
    // eth0 as the application captures it (in the client).
    NativeDesktopPhysicalIdentity captured() const;

    std::filesystem::path xray() const { return std::filesystem::path(runtimeToolsDirectory) / "xray"; }
    std::filesystem::path runtime() const {
        return std::filesystem::path(runtimeToolsDirectory) / "QuenvarProtectedRuntime";
    }
    // The stand-in Xray's scenario for its next start.
    void setXrayScenario(const nlohmann::json& scenario) const;

    // What the runtime's directory holds, in the client; empty when it is missing.
    std::vector<std::string> runtimeFiles() const;
    // The processes of the client that run the stand-in Xray, in the client.
    std::vector<pid_t> runningCores() const;

private:
    TempDirectory files_;
    TestWorld world_;
    std::string serviceAddress_;
    std::unique_ptr<FakeRuntimeService> service_;
    std::unique_ptr<ScriptedHTTPSServer> server_; // after the service: stopped before the state its handlers use goes
};

// A verified runtime child in the client with its capture done: the helper's side of one runtime conversation.
class VerifiedRuntime {
public:
    // Launches through the verified launch and sends the capture (in the calling thread, which must be in the
    // client).
    explicit VerifiedRuntime(const NativeDesktopPhysicalIdentity& captured);
    // Retires the child; the test fails when that is not confirmed.
    ~VerifiedRuntime();

    std::string send(NativeDesktopRuntimeCommand command, std::string_view payload, int deadlineMilliseconds = 20000);
    // The failure's case name or "passes".
    std::string outcome(NativeDesktopRuntimeCommand command, std::string_view payload,
                        int deadlineMilliseconds = 20000);
    NativeDesktopRuntimeChild& child() noexcept { return *child_; }

private:
    std::shared_ptr<NativeDesktopRuntimeChild> child_;
};

// One protected attempt as the helper holds it for the application: a session over the verified launch, closed
// (its child retired, confirmed) when the test is done with it. In the calling thread, which must be in the client
// and live as long as the attempt: the runtime's parent-death signal follows it.
class ProtectedAttempt {
public:
    using Intent = NativeDesktopProtectedSession::Intent;
    using Phase = NativeDesktopProtectedSession::Phase;

    ProtectedAttempt(Intent intent, const NativeDesktopPhysicalIdentity& captured);
    ~ProtectedAttempt();
    ProtectedAttempt(const ProtectedAttempt&) = delete;
    ProtectedAttempt& operator=(const ProtectedAttempt&) = delete;

    NativeDesktopProtectedSession& session() noexcept { return *session_; }
    std::string perform(NativeDesktopRuntimeCommand command, std::string_view payload) {
        return session_->perform(command, payload);
    }
    // The failure's case name or "passes".
    std::string outcome(NativeDesktopRuntimeCommand command, std::string_view payload);
    Phase phase() { return session_->phase(); }

private:
    std::shared_ptr<NativeDesktopProtectedSession> session_;
};

// The runtime started with pipes of the test's own, as the runtime child would, to end it in ways the child cannot:
// closing its input, a malformed frame, a signal. In the calling thread's namespaces.
class RawRuntime {
public:
    explicit RawRuntime(const std::filesystem::path& executable);
    ~RawRuntime();

    pid_t pid() const noexcept { return pid_; }
    void write(std::string_view bytes);
    // One response frame's body, waiting up to `wait`; none when none came.
    std::optional<std::string> readFrame(std::chrono::milliseconds wait);
    void closeInput();
    void signal(int number);
    // How long the runtime took to exit after `since`; none when it still ran after `wait`.
    std::optional<std::chrono::milliseconds> exitedWithin(std::chrono::milliseconds wait);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
};

// The start payload for an envelope.
std::string startPayload(std::string_view envelope);
// The application's control payloads of an import.
std::string challengePayload();
std::string commitPayload(std::string_view nonce);
// The application's reading of the openBootstrap reply: exactly port and password, a port of 1025 to 65535, 43
// characters of URL-safe base64 in their one spelling for 32 bytes, at most 128 bytes in all.
void expectProbeEndpointShape(const std::string& reply);

} // namespace quenvar::test
