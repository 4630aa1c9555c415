/*
 * Sorts the running processes into leftover cores and tunnel holders, then ends those it finds one
 * after another. A process is judged by its account, its executable link and its namespaces, and
 * for the tunnel by the device names it holds. That judgement is made twice, around the opening of
 * a pidfd, and from then on signals and liveness checks go through that descriptor and not through
 * the process id. Retirement reuses the routine for child processes by way of a small adapter,
 * although a survivor is no child.
 */
#include "helper/SurvivingCores.h"

#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/linux/ProcProcesses.h"
#include "QuenvarCore/process/NativeChildRetirement.h"
#include "helper/CoreLaunch.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace quenvar {
namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// A survivor as the child retirement sees it: not this helper's child, so its end is seen on its pidfd and its
// parent reaps it.
class PinnedSurvivor final : public ChildProcess {
public:
    explicit PinnedSurvivor(const Survivor& survivor)
        : survivor_(survivor) {}

    // Part of the interface, but a survivor runs already, so a call is a programming error and not
    // a runtime failure.
    void launch() override { throw std::logic_error("a survivor is not launched"); }
    ChildState state() override {
        return procProcesses::isAlive(survivor_.pidfd.get()) ? ChildState::running : ChildState::ended;
    }
    pid_t processIdentifier() override { return survivor_.pid; }
    // The result is dropped because state() tells whether the process is still there.
    void requestTermination() override { sendPidfdSignal(survivor_.pidfd.get(), SIGTERM); }
    // False means the signal could not be sent, which is also the case for a process that has
    // already gone and been reaped.
    bool kill() override { return sendPidfdSignal(survivor_.pidfd.get(), SIGKILL) == 0; }

private:
    // Borrowed: the Survivor owns the pidfd and must outlive this adapter, as the loop element in
    // retire() does.
    const Survivor& survivor_;
};

} // namespace

std::optional<SurvivorKind> coreExecutableKind(std::string_view executableLink, const std::filesystem::path& tools) {
    // With tools at /opt/t, "/opt/t/xray (deleted)" is compared as "/opt/t/xray". The file a
    // process was started from may be gone while the process runs on.
    if (executableLink.ends_with(deletedSuffix)) {
        executableLink.remove_suffix(deletedSuffix.size());
    }
    for (const auto& [name, kind] :
         {std::pair{singBoxExecutableName, SurvivorKind::singBox}, std::pair{xrayExecutableName, SurvivorKind::xray}}) {
        // The whole path must match, so a program of the same name in another directory is not
        // taken for a core.
        if (executableLink == (tools / name).string()) {
            return kind;
        }
    }
    return std::nullopt;
}

CoreRetirementTimes survivorRetirementTimes(SurvivorKind kind) {
    return kind == SurvivorKind::singBox ? singBoxRetirementTimes : xrayRetirementTimes;
}

SurvivingCores::SurvivingCores(std::filesystem::path toolsDirectory,
                               std::function<std::optional<std::string>()> tunnelDevice, TunnelOwnership& ownership)
    : toolsDirectory_(std::move(toolsDirectory))
    , tunnelDevice_(std::move(tunnelDevice))
    , ownership_(ownership) {}

std::vector<Survivor> SurvivingCores::find() {
    // On an error the canonical path comes back empty. The candidates are then bare names, which
    // no absolute link equals, so only the tunnel check can still find anything.
    std::error_code ignored;
    const std::filesystem::path tools = std::filesystem::weakly_canonical(toolsDirectory_, ignored);
    // Read once, so that both judgements of a process compare the same device. Without a device
    // the tunnel check is skipped.
    const std::optional<std::string> tunnel = tunnelDevice_ ? tunnelDevice_() : std::nullopt;
    // What a process is, read from procfs; asked once before it is pinned and once after.
    const procProcesses::Account helper{::geteuid(), ::geteuid()};
    const auto kindOf = [&](pid_t pid) -> std::optional<SurvivorKind> {
        const std::optional<std::string> executable = procProcesses::executable(pid);
        // The helper's cores run under its own account; another user's program is not one of them, whatever it
        // runs.
        if (!executable || procProcesses::account(pid) != helper) {
            return std::nullopt;
        }
        // Tried before the tunnel check, so a core that also holds the tunnel counts as a core and
        // gets its own retirement times.
        if (const std::optional<SurvivorKind> core = coreExecutableKind(*executable, tools);
            core && procProcesses::sharesNamespace(pid, procProcesses::Namespace::mount)) {
            return core;
        }
        if (tunnel && procProcesses::sharesNamespace(pid, procProcesses::Namespace::network)) {
            const std::optional<std::set<std::string>> held = ownership_.tunnelNames(pid);
            if (held && held->count(*tunnel) != 0) {
                return SurvivorKind::tunnelOwner;
            }
        }
        return std::nullopt;
    };

    std::vector<Survivor> found;
    for (const pid_t pid : procProcesses::list()) {
        const std::optional<SurvivorKind> kind = kindOf(pid);
        if (!kind) {
            continue;
        }
        // The id may pass to another process between the first look and the opening of the pidfd.
        // Asking again afterwards, and demanding the same kind, drops such a process.
        std::optional<UniqueFd> pidfd = procProcesses::pin(pid, [&] { return kindOf(pid) == kind; });
        if (pidfd) {
            found.push_back(Survivor{pid, std::move(*pidfd), *kind});
        }
    }
    // The order of the enumerators in SurvivorKind is the order of retirement, so moving one
    // changes which process ends first. A stable sort keeps the listed order within a kind.
    std::stable_sort(found.begin(), found.end(), [](const Survivor& a, const Survivor& b) { return a.kind < b.kind; });
    return found;
}

bool SurvivingCores::retire() {
    bool allGone = true;
    for (const Survivor& survivor : find()) {
        PinnedSurvivor child(survivor);
        const CoreRetirementTimes times = survivorRetirementTimes(survivor.kind);
        // The call stands left of && so that it runs even after an earlier failure: false, then
        // true gives false, yet both were retired. With no survivors the result is true.
        allGone = NativeChildRetirement::terminate(child, times.graceMilliseconds, times.killMilliseconds) && allGone;
    }
    return allGone;
}

} // namespace quenvar
