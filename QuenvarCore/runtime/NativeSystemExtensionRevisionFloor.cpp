#include "QuenvarCore/runtime/NativeSystemExtensionRevisionFloor.h"

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/runtime/NativeDesktopRevisionFloor.h"
#include "QuenvarCore/runtime/RevisionFloorDirectory.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

using Failure = NativeSystemExtensionRevisionFloor::Failure;

[[noreturn]] void refuse() {
    throw Failure();
}

// Walks down from an open directory. No step may be a symbolic link, another user's or writable by group or others,
// whatever its sticky bit says.
class FloorWalk {
public:
    explicit FloorWalk(const std::filesystem::path& root)
        : current_(openDirectoryNoFollow(root)) {
        if (!current_ || !acceptsRevisionFloorDirectory(current_.get(), {})) {
            refuse();
        }
    }

    // A missing step is created 0700 when `create` allows it; a strict one must be exactly 0700.
    void step(const std::string& name, bool create, bool strict) {
        UniqueFd next(::openat(current_.get(), name.c_str(), revisionFloorDirectoryFlags));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(current_.get(), name.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
                refuse();
            }
            next = UniqueFd(::openat(current_.get(), name.c_str(), revisionFloorDirectoryFlags));
            // The new entry is only durable once its parent is.
            if (!next || ::fsync(current_.get()) != 0) {
                refuse();
            }
        }
        if (!next || !acceptsRevisionFloorDirectory(next.get(), {.exactlyOwnerOnly = strict})) {
            refuse();
        }
        current_ = std::move(next);
    }

private:
    UniqueFd current_;
};

} // namespace

NativeSystemExtensionRevisionFloor::Failure::Failure(FailureCase failureCase)
    : Error("storage")
    , case_(failureCase) {}

NativeSystemExtensionRevisionFloor::NativeSystemExtensionRevisionFloor(std::shared_ptr<NativeRevisionFloorStore> global,
                                                                       std::shared_ptr<NativeRevisionFloorStore> scoped)
    : global_(std::move(global))
    , scoped_(std::move(scoped)) {
    if (!global_ || !scoped_) {
        refuse();
    }
    for (int pass = 0; pass < 2; ++pass) {
        const std::int64_t globalRevision = global_->current();
        const std::int64_t scopedRevision = scoped_->current();
        if (globalRevision < 0 || scopedRevision < 0) {
            refuse();
        }
        const std::int64_t floor = std::max(globalRevision, scopedRevision);
        if (!global_->raise(floor) || !scoped_->raise(floor)) {
            refuse();
        }
        const std::int64_t globalAfter = global_->current();
        const std::int64_t scopedAfter = scoped_->current();
        if (globalAfter < floor || scopedAfter < floor) {
            refuse();
        }
        if (globalAfter == scopedAfter) {
            return;
        }
        // One of them moved meanwhile: bring both to the new larger value once more.
    }
    refuse();
}

std::shared_ptr<NativeSystemExtensionRevisionFloor>
NativeSystemExtensionRevisionFloor::forUser(std::uint32_t user, const std::filesystem::path& root) {
    if (user == 0 || ::geteuid() != 0) {
        refuse();
    }
    const std::filesystem::path stateDirectory = SystemPaths::standard().helperStateDirectory;
    FloorWalk walk(root);
    // The system's directories above the helper's state must already be there; the state directory is the
    // helper's, which keeps it 0700 but may not have made it yet.
    for (const std::filesystem::path& component : stateDirectory.parent_path().relative_path()) {
        walk.step(component.string(), false, false);
    }
    walk.step(stateDirectory.filename().string(), true, false);
    walk.step(std::string(NativeDesktopRevisionFloor::globalDirectoryName), true, true);

    // The global floor must be readable and durable before a user's floor is made beside it.
    std::shared_ptr<NativeDesktopRevisionFloor> global = NativeDesktopRevisionFloor::global(root);
    const std::int64_t globalRevision = global->current();
    if (globalRevision < 0 || !global->raise(globalRevision)) {
        refuse();
    }

    const std::string userDirectory = "u" + std::to_string(user);
    walk.step("NE", true, true);
    walk.step(userDirectory, true, true);
    auto scoped = std::make_shared<NativeDesktopRevisionFloor>(global->directory() + "/NE/" + userDirectory,
                                                               NativeDesktopRevisionFloor::platformSynchronize, root);
    return std::make_shared<NativeSystemExtensionRevisionFloor>(std::move(global), std::move(scoped));
}

std::int64_t NativeSystemExtensionRevisionFloor::currentLocked() {
    const std::int64_t globalRevision = global_->current();
    const std::int64_t scopedRevision = scoped_->current();
    if (globalRevision < 0 || scopedRevision < 0) {
        return -1;
    }
    return std::max(globalRevision, scopedRevision);
}

std::int64_t NativeSystemExtensionRevisionFloor::current() {
    const std::lock_guard<std::mutex> guard(lock_);
    return currentLocked();
}

bool NativeSystemExtensionRevisionFloor::raise(std::int64_t revision) {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::int64_t floor = currentLocked();
    if (floor < 0 || revision < floor) {
        return false;
    }
    if (!global_->raise(revision) || !scoped_->raise(revision)) {
        return false;
    }
    return global_->current() == revision && scoped_->current() == revision;
}

} // namespace quenvar
