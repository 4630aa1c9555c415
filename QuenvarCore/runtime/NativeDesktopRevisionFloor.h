#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/runtime/NativeRevisionFloorStore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quenvar {

// A revision floor kept in a root-owned directory: the document "minimum-revision.json", guarded by the lock file
// ".minimum-revision.lock" and replaced through an exclusive temporary file, synchronisation and an atomic rename.
// Every operation opens, locks, uses and closes the directory and the lock; nothing stays open in between. Every
// directory, file and lock it accepts is owned by root, so it works only in a process running as root.
class NativeDesktopRevisionFloor final : public NativeRevisionFloorStore {
public:
    enum class FailureCase { storage };

    class Failure : public Error {
    public:
        explicit Failure(FailureCase failureCase = FailureCase::storage);
        FailureCase failureCase() const noexcept { return case_; }

    private:
        FailureCase case_;
    };

    // Forces a descriptor's data to stable storage; false when it could not.
    using Synchronize = std::function<bool(int descriptor)>;

    static constexpr std::string_view floorFileName = "minimum-revision.json";
    static constexpr std::string_view lockFileName = ".minimum-revision.lock";
    static constexpr std::string_view temporaryPrefix = ".minimum-revision-";
    // The global floor's directory inside the helper's state directory.
    static constexpr std::string_view globalDirectoryName = "NativeFloor";

    // `directory` is an absolute path without empty, "." or ".." components, found one component at a time from the
    // directory `root` ("/" in the product; tests pass one of their own). A directory that breaks these rules
    // makes every operation fail, it is not refused here.
    explicit NativeDesktopRevisionFloor(std::string directory, Synchronize synchronize = platformSynchronize,
                                        std::filesystem::path root = "/");

    // The system's floor, in "NativeFloor" of the helper's state directory below `root`, with the platform
    // synchronisation. For "/" it is one shared store.
    static std::shared_ptr<NativeDesktopRevisionFloor> global(const std::filesystem::path& root = "/");
    // "/var/lib/QuenvarVPN/NativeFloor".
    static std::string globalDirectory();

    // fstat, then fsync (a directory through its O_DIRECTORY descriptor): true once both succeed. Linux has no
    // stronger flush for a regular file than fsync.
    static bool platformSynchronize(int descriptor) noexcept;

    const std::string& directory() const noexcept { return directory_; }
    const std::filesystem::path& root() const noexcept { return root_; }

    // The floor (0 while the file is missing), or -1 when anything fails: an unsafe directory or file, the lock
    // held by anyone, a document of any other form.
    std::int64_t current() override;
    // False for a negative revision and for every failure. At or below the floor nothing is written and the
    // answer is the directory's synchronisation; above it the new document replaces the old one atomically.
    bool raise(std::int64_t revision) override;

private:
    std::string directory_;
    Synchronize synchronize_;
    std::filesystem::path root_;
};

} // namespace quenvar
