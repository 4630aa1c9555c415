/*
 * Installs the root helper from the running bundle and waits until it answers with the required
 * version. The bundle is first checked against its signed manifest, then a runner starts the
 * bootstrap with administrator rights, and finally the helper's socket is polled. Both runners
 * build the same bootstrap command and share one function that spawns it, collects its output and
 * reaps it. A status other than 0 is turned into text for the user from that output. The steps
 * depend on their order: polling makes sense only after the privileged run has exited with 0.
 */
#include "QuenvarVPN/model/HelperInstaller.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/helperipc/HelperProtocol.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/linux/BundleManifest.h"
#include "QuenvarCore/platform/linux/ChildSpawn.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/shell/BuildSettings.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quenvar {
namespace {

constexpr auto component = DebugLog::Component::helper;
constexpr std::string_view pkexecRefusalPrefix = "Error executing command as another user: ";
constexpr std::string_view pkexecIncidentLine = "This incident has been reported.";
// More than any installer prints; the rest is read and dropped so the child never blocks on a full pipe.
constexpr std::size_t outputLimit = 256 * 1024;

// Copies the environment as "NAME=value" entries, the form the spawn request takes.
std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

// Decodes lower-case hex, two digits to a byte: "1f" is 1 * 16 + 15 = 31. The digits are not
// validated, so the caller must pass proper lower-case hex.
std::string rawKey(std::string_view hex) {
    std::string key;
    const auto digit = [](char c) {
        return c <= '9' ? c - '0' : c - 'a' + 10;
    };
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        key.push_back(static_cast<char>(digit(hex[at]) * 16 + digit(hex[at + 1])));
    }
    return key;
}

// pkexec's own lines of a refusal: its error line and, when the user was not authorized, the blank line and the
// incident line after it.
bool isPkexecLine(std::string_view line) {
    // Blank lines count as pkexec's too, so the caller must apply this only to the output of a
    // refusal.
    return line.starts_with(pkexecRefusalPrefix) || line == pkexecIncidentLine || line.empty();
}

} // namespace

std::vector<std::string> bootstrapCommand(std::string_view bootstrap, const std::filesystem::path& bundle) {
    // After the text of -c, bash takes the next word as $0 and the one after it as $1, so the name
    // labels the shell's messages and the bundle is the script's first argument. The path is a
    // separate word and needs no quoting.
    return {"/usr/bin/env",
            "-i",
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "/bin/bash",
            "--noprofile",
            "--norc",
            "-c",
            std::string(bootstrap),
            std::string(bootstrapName),
            bundle.string()};
}

AdminRunResult runWithMergedOutput(const std::vector<std::string>& command,
                                   const std::vector<std::string>& environment) {
    int ends[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; an inherited
    // write end would hold back the end of file awaited below.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw ChildSpawnError("pipe2", errno);
    }
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    ChildSpawnRequest request;
    // The first word is the program and must exist, so the command may not be empty.
    request.executable = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    request.environment = environment;
    request.standardDescriptors = {-1, writer.get(), writer.get()};
    SpawnedChild child = spawnChild(request);
    // The parent's own write end has to be closed before reading, or read would never report end
    // of file and the loop would hang.
    writer.reset();

    AdminRunResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file comes once the last holder of the write end has closed it. A read error also
        // ends the loop, and the output gathered so far is kept.
        if (got <= 0) {
            break;
        }
        // Takes only what still fits: with 262000 bytes stored and 4096 read, 144 are added to
        // reach 262144.
        if (result.output.size() < outputLimit) {
            result.output.append(buffer, std::min(static_cast<std::size_t>(got), outputLimit - result.output.size()));
        }
    }
    siginfo_t info{};
    // Waits on the process descriptor, which cannot refer to a recycled process number; only an
    // interrupted wait is repeated.
    while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
    // For a child killed by a signal si_status is the signal number, which must not pass for an
    // exit status, so -1 is given. The zeroed info gives -1 too if the wait fails.
    result.status = info.si_code == CLD_EXITED ? info.si_status : -1;
    return result;
}

AdminRunResult PkexecAdminRunner::run(std::string_view bootstrap, const std::filesystem::path& bundle) {
    std::vector<std::string> command{"/usr/bin/pkexec", "--disable-internal-agent"};
    for (std::string& part : bootstrapCommand(bootstrap, bundle)) {
        command.push_back(std::move(part));
    }
    // pkexec clears the environment of what it runs itself; it keeps what it needs to find the session's agent.
    return runWithMergedOutput(command, currentEnvironment());
}

AdminRunResult DirectAdminRunner::run(std::string_view bootstrap, const std::filesystem::path& bundle) {
    return runWithMergedOutput(bootstrapCommand(bootstrap, bundle), {});
}

std::string installerFailureText(const AdminRunResult& result) {
    std::string_view output =
        unicode::isValidUtf8(result.output) ? std::string_view(result.output) : std::string_view();
    // Declared outside the branch because `output` may point into it until the text is copied in
    // the return.
    std::string kept;
    // pkexec exits with 126 when the prompt is dismissed and 127 when authorization fails or an
    // error occurs. Other statuses come from the command itself, whose output is kept in full
    // apart from trimming.
    if (result.status == 126 || result.status == 127) {
        std::size_t start = 0;
        while (start < output.size()) {
            // Without a further line feed find gives npos, which min turns into the end of the
            // text, so an unterminated last line is handled as well.
            const std::size_t end = std::min(output.find('\n', start), output.size());
            const std::string_view line = output.substr(start, end - start);
            if (!isPkexecLine(line)) {
                kept.append(line).push_back('\n');
            }
            start = end + 1;
        }
        output = kept;
    }
    const std::string_view text = unicode::trimmed(output);
    return text.empty() ? std::string(installationCancelledText) : std::string(text);
}

HelperInstallerSetup HelperInstallerSetup::standard(const std::filesystem::path& bundle) {
    // Clock, bootstrap text, attempts and time-outs keep the defaults of their members.
    HelperInstallerSetup setup;
    setup.bundle = bundle;
    setup.runner = std::make_shared<PkexecAdminRunner>();
    setup.helperSocket = SystemPaths::standard().helperSocket;
    setup.makerPublicKey = rawKey(buildSettings::makerPublicKeyHex);
    setup.runningExecutable = [] {
        // The link leads to the program that was started, even if the file at its path has been
        // replaced since. The bound is 1 GiB.
        return readBoundedRegularFile("/proc/self/exe", std::size_t(1) << 30);
    };
    setup.pause = [](std::chrono::milliseconds duration) {
        std::this_thread::sleep_for(duration);
    };
    return setup;
}

void installHelperTool(const HelperInstallerSetup& setup) {
    DebugLog::log(component, [] { return std::string("install.requested"); });
    BundleInfo bundle;
    bundle.directory = setup.bundle;
    // Read only to prove that the script is there and within 1 MiB; the content is dropped.
    if (!bundle.readResource(installerResource, std::size_t(1) << 20)) {
        throw ClientError::message("Установщик системного компонента не найден.");
    }
    // The application's own check of its bundle, before any prompt: the bootstrap checks the root-owned copy again.
    const std::optional<std::string> executable =
        setup.runningExecutable ? setup.runningExecutable() : std::optional<std::string>();
    const Ed25519SignedIdentityVerifier verifier(setup.makerPublicKey);
    // A program that cannot be read counts as a problem of its own, so a missing or failing reader
    // refuses the installation instead of skipping the check.
    const std::optional<std::string> problem =
        executable ? bundleManifestProblem(setup.bundle, verifier, bundleIdentifier, bundleTeam, *executable)
                   : std::optional<std::string>("the running program cannot be read");
    if (problem) {
        DebugLog::log(component, [&] { return "install.unsigned; reason=" + *problem; });
        throw ClientError::message(std::string(unsignedApplicationText));
    }

    const AdminRunResult result = setup.runner->run(setup.bootstrap, setup.bundle);
    DebugLog::log(component, [&] { return "install.finished; exit=" + std::to_string(result.status); });
    if (result.status != 0) {
        throw ClientError::message(installerFailureText(result));
    }

    // The helper may need a moment to open its socket after the installer ends, so failed
    // exchanges are expected here and are retried.
    const HelperSocketClient client(setup.helperSocket, *setup.clock);
    for (int attempt = 0; attempt < setup.attempts; ++attempt) {
        const Clock::MonotonicTime start = setup.clock->monotonicNow();
        try {
            // The plain exchange is used because it accepts a time-out; the request wrapper would
            // wait for the 30 s that "status" normally gets.
            const HelperResponse response =
                client.helperExchange(HelperCommand::status, std::nullopt, nullptr, setup.exchangeTimeout);
            // A helper that answers with another version is not an error yet: the loop pauses and
            // asks again.
            if (response.version == requiredHelperVersion) {
                return;
            }
        } catch (const std::exception& error) {
            DebugLog::log(component, [&] {
                return "request.failed; command=status; elapsed-ms=" +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(setup.clock->monotonicNow() - start)
                               .count());
            });
            DebugLog::error(component, "request", error);
        }
        // Spaces out attempts that fail at once: 30 refused connections take about 30 * 100 ms = 3
        // s.
        setup.pause(setup.retryPause);
    }
    throw ClientError::message(std::string(helperLateText));
}

} // namespace quenvar
