#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/runtime/NativeRevisionFloorStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace quenvar {

// A pair of revision floors, the system's and one of a single user's, read as the larger of the two and raised
// together. Its operations are serialised within the process; across processes each store's lock fails a
// concurrent operation instead of waiting.
class NativeSystemExtensionRevisionFloor {
public:
    enum class FailureCase { storage };

    class Failure : public Error {
    public:
        explicit Failure(FailureCase failureCase = FailureCase::storage);
        FailureCase failureCase() const noexcept { return case_; }

    private:
        FailureCase case_;
    };

    // Brings both stores to the larger of their revisions and reads them back; a second pass follows when a store
    // moved meanwhile. Throws Failure when a store cannot be read or raised, or when they still differ.
    NativeSystemExtensionRevisionFloor(std::shared_ptr<NativeRevisionFloorStore> global,
                                       std::shared_ptr<NativeRevisionFloorStore> scoped);
    NativeSystemExtensionRevisionFloor(const NativeSystemExtensionRevisionFloor&) = delete;
    NativeSystemExtensionRevisionFloor& operator=(const NativeSystemExtensionRevisionFloor&) = delete;

    // The pair of the system's floor and user `user`'s floor in "NativeFloor/NE/u<user>" below the helper's state
    // directory, found from `root` ("/" in the product). Creates the missing directories from the state directory
    // down (0700, owned by root) and refuses any step that is a symbolic link, not owned by root, writable by
    // group or others (sticky or not), or, from "NativeFloor" down, not exactly 0700. Throws Failure for user 0,
    // when the process is not running as root, and for every refusal or failure.
    static std::shared_ptr<NativeSystemExtensionRevisionFloor> forUser(std::uint32_t user,
                                                                       const std::filesystem::path& root = "/");

    // The larger of the two revisions, or -1 when either store fails.
    std::int64_t current();
    // False for a revision below the current one and when either store fails; otherwise raises the global store,
    // then the scoped one, and answers whether both now hold exactly `revision`.
    bool raise(std::int64_t revision);

private:
    std::int64_t currentLocked();

    std::shared_ptr<NativeRevisionFloorStore> global_;
    std::shared_ptr<NativeRevisionFloorStore> scoped_;
    std::mutex lock_;
};

} // namespace quenvar
