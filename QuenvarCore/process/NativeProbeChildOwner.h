#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/process/ChildProcess.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// Owns one private probe directory together with the children (at most 2) and file handles (at most 8) started in
// it, and retires them as a unit: stops the children, removes the directory only while it is still the very
// directory that was registered, closes the handles. Owners live in a process-wide registry (at most 8) until a
// successful retirement; one that cannot be retired is quarantined, and while any owner is quarantined no new owner
// can be created. Dropping the last reference to an owner stops and removes nothing.
//
// Lock order: owner, then registry.
class NativeProbeChildOwner : public std::enable_shared_from_this<NativeProbeChildOwner> {
public:
    // The single case `unavailable`.
    class OwnerError : public Error {
    public:
        OwnerError();
    };

    static constexpr const char* directoryPrefix = "quenvar-native-probe-";
    static constexpr std::size_t maximumOwners = 8;
    static constexpr std::size_t maximumProcesses = 2;
    static constexpr std::size_t maximumHandles = 8;

    // Registers an owner of `directory`, which must be a real directory (not a symbolic link) named
    // "quenvar-native-probe-…" directly inside `temporaryDirectory`. Throws OwnerError otherwise, when 8 owners are
    // registered or when any owner is quarantined.
    static std::shared_ptr<NativeProbeChildOwner> create(const std::filesystem::path& directory,
                                                         const std::filesystem::path& temporaryDirectory);
    // The running user's temporary directory ($TMPDIR, else /tmp); the application's probes use it.
    static std::filesystem::path defaultTemporaryDirectory();

    // Tracks and launches the child, holding the owner's lock. OwnerError once retirement began, for a third child
    // or the same child twice; a failed launch throws its own error and keeps the child's slot.
    void launch(const std::shared_ptr<ChildProcess>& process);
    // OwnerError once retirement began or for a ninth handle.
    void track(UniqueFd handle);
    // Stops the children (last first), removes the directory and closes the handles. False, and the owner is
    // quarantined, when a child survives or its end cannot be confirmed, the directory changed identity or cannot be
    // removed, or the times are out of range (grace 0..3000, kill wait 1..2000). A retirement that finds the owner busy
    // answers false and changes nothing; a second retirement answers true.
    bool retire(int graceMilliseconds, int killMilliseconds);

    // Retries every quarantined owner (grace 0, kill wait 100 ms) until the budget (1..2000 ms) is spent; true when
    // none remains quarantined. An out-of-range budget answers false and touches nothing.
    static bool retireQuarantined(int milliseconds);

    const std::string& identifier() const noexcept { return identifier_; }
    const std::filesystem::path& directory() const noexcept { return directory_; }

    NativeProbeChildOwner(const NativeProbeChildOwner&) = delete;
    NativeProbeChildOwner& operator=(const NativeProbeChildOwner&) = delete;

private:
    NativeProbeChildOwner(std::filesystem::path directory, dev_t device, ino_t number);
    bool retireLocked(int graceMilliseconds, int killMilliseconds);
    bool removeDirectory();

    std::mutex lock_;
    const std::string identifier_;
    const std::filesystem::path directory_;
    const dev_t directoryDevice_;
    const ino_t directoryNumber_;
    std::vector<std::shared_ptr<ChildProcess>> processes_;
    std::vector<UniqueFd> handles_;
    bool closing_ = false;
    bool retired_ = false;
};

} // namespace quenvar
