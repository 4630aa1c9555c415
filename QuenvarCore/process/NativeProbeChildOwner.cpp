/*
 * Ties a temporary directory, its child processes and its open handles to one owner that is
 * retired as a unit. create checks the directory and enters the owner in the registry; launch and
 * track then add to it until retire sets closing_. A successful retirement takes the owner out of
 * the registry, while a failed one leaves it there, quarantined with its children and handles, so
 * that retireQuarantined can try again. The owner's mutex guards its lists and flags, the
 * registry's mutex guards the two shared collections.
 */
#include "QuenvarCore/process/NativeProbeChildOwner.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/process/NativeChildRetirement.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace quenvar {
namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<NativeProbeChildOwner>> owners;
    // Identifiers of owners whose retirement failed. They stay in owners too, so each still counts
    // towards maximumOwners.
    std::set<std::string> quarantined;
};

// Never destroyed: a quarantined owner must stay reachable however late it is retried.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// A trailing slash leaves path without a filename, so the parent is asked instead: "/tmp/a/" and
// "/tmp/a" both give "a".
std::string lastComponent(const std::filesystem::path& path) {
    return (path.has_filename() ? path : path.parent_path()).filename().string();
}

} // namespace

NativeProbeChildOwner::OwnerError::OwnerError()
    : Error("NativeProbeChildOwner.OwnerError.unavailable") {}

NativeProbeChildOwner::NativeProbeChildOwner(std::filesystem::path directory, dev_t device, ino_t number)
    : identifier_(randomUUIDText())
    , directory_(std::move(directory))
    , directoryDevice_(device)
    , directoryNumber_(number) {}

std::filesystem::path NativeProbeChildOwner::defaultTemporaryDirectory() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

std::shared_ptr<NativeProbeChildOwner> NativeProbeChildOwner::create(const std::filesystem::path& directory,
                                                                     const std::filesystem::path& temporaryDirectory) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(directory, error);
    if (error) {
        throw OwnerError();
    }
    const std::filesystem::path temporary = std::filesystem::canonical(temporaryDirectory, error);
    if (error || resolved.parent_path() != temporary) {
        throw OwnerError();
    }
    if (!lastComponent(directory).starts_with(directoryPrefix)) {
        throw OwnerError();
    }
    struct stat attributes {};
    // lstat looks at the path as given, not at the resolved one, because canonical has already
    // followed links. The device and inode read here are what removeDirectory compares later.
    if (::lstat(directory.c_str(), &attributes) != 0 || !S_ISDIR(attributes.st_mode)) {
        throw OwnerError(); // a symbolic link with the right name lands here too
    }
    std::shared_ptr<NativeProbeChildOwner> owner(
        new NativeProbeChildOwner(resolved, attributes.st_dev, attributes.st_ino));

    Registry& owners = registry();
    std::lock_guard registryGuard(owners.lock);
    // The checks and the insertion share one lock, so two concurrent calls cannot both take the
    // last place. A refused owner is simply dropped, since nothing has been registered yet.
    if (owners.owners.size() >= maximumOwners || !owners.quarantined.empty()) {
        throw OwnerError();
    }
    owners.owners.emplace(owner->identifier_, owner);
    return owner;
}

void NativeProbeChildOwner::launch(const std::shared_ptr<ChildProcess>& process) {
    std::lock_guard guard(lock_);
    if (closing_ || retired_ || !process || processes_.size() >= maximumProcesses ||
        std::find(processes_.begin(), processes_.end(), process) != processes_.end()) {
        throw OwnerError();
    }
    // The child is recorded before it starts, so a running child is never missing from the list
    // that retirement walks.
    processes_.push_back(process);
    process->launch(); // a failure keeps the slot: the child does not run, so retirement passes over it
}

void NativeProbeChildOwner::track(UniqueFd handle) {
    std::lock_guard guard(lock_);
    if (closing_ || retired_ || handles_.size() >= maximumHandles) {
        throw OwnerError();
    }
    handles_.push_back(std::move(handle));
}

bool NativeProbeChildOwner::removeDirectory() {
    struct stat attributes {};
    if (::lstat(directory_.c_str(), &attributes) != 0) {
        // Matters for retries: an attempt whose directory has since vanished can still complete.
        return errno == ENOENT; // already gone is no failure
    }
    // The same path may now name another directory: only the registered one is removed.
    if (!S_ISDIR(attributes.st_mode) || attributes.st_dev != directoryDevice_ ||
        attributes.st_ino != directoryNumber_) {
        return false;
    }
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
    return !error;
}

bool NativeProbeChildOwner::retireLocked(int graceMilliseconds, int killMilliseconds) {
    if (graceMilliseconds < 0 || graceMilliseconds > 3000 || killMilliseconds < 1 || killMilliseconds > 2000) {
        return false;
    }
    bool stopped = true;
    for (auto process = processes_.rbegin(); process != processes_.rend(); ++process) {
        // terminate stands left of && so that it runs for every child, even after an earlier one
        // could not be stopped.
        stopped = NativeChildRetirement::terminate(**process, graceMilliseconds, killMilliseconds) && stopped;
    }
    // The directory goes only once all children are confirmed stopped. On failure the lists keep
    // their contents, so a later call starts again with the same children.
    if (!stopped || !removeDirectory()) {
        return false;
    }
    handles_.clear(); // closes them; a close error changes nothing
    processes_.clear();
    retired_ = true;
    return true;
}

bool NativeProbeChildOwner::retire(int graceMilliseconds, int killMilliseconds) {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        return false;
    }
    if (retired_) {
        return true;
    }
    // Set before the times are checked and never reset: even a call refused for its times closes
    // the owner to launch and track and quarantines it.
    closing_ = true;
    const bool succeeded = retireLocked(graceMilliseconds, killMilliseconds);
    const auto keepAlive = shared_from_this(); // the registry may hold the last reference
    {
        Registry& owners = registry();
        std::lock_guard registryGuard(owners.lock);
        if (succeeded) {
            owners.quarantined.erase(identifier_);
            owners.owners.erase(identifier_);
        } else {
            owners.quarantined.insert(identifier_);
        }
    }
    // keepAlive is destroyed before guard, as locals go in reverse order. Unlocking here keeps the
    // mutex from being destroyed while held, or touched by guard afterwards.
    guard.unlock();
    return succeeded;
}

bool NativeProbeChildOwner::retireQuarantined(int milliseconds) {
    if (milliseconds < 1 || milliseconds > 2000) {
        return false;
    }
    // The owners are copied out first because retire takes the registry lock itself; calling it
    // with that lock held would deadlock and reverse the lock order.
    std::vector<std::shared_ptr<NativeProbeChildOwner>> quarantined;
    {
        Registry& owners = registry();
        std::lock_guard registryGuard(owners.lock);
        for (const std::string& identifier : owners.quarantined) {
            if (const auto owner = owners.owners.find(identifier); owner != owners.owners.end()) {
                quarantined.push_back(owner->second);
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const auto& owner : quarantined) {
        // The budget is checked only between owners, so a retirement already begun may run past
        // it. Owners not reached stay quarantined.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        owner->retire(0, 100);
    }
    Registry& owners = registry();
    std::lock_guard registryGuard(owners.lock);
    // Read afresh, so owners that were skipped, busy or quarantined in the meantime also make the
    // answer false.
    return owners.quarantined.empty();
}

} // namespace quenvar
