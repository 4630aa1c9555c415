/*
 * Checks that the platform flush reports success for a regular file and a directory, and failure
 * for a pipe and an invalid descriptor.
 */
#include "QuenvarCore/runtime/NativeDesktopRevisionFloor.h"
#include "tests/support/TempDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(RevisionFloorSynchronisation, PlatformSynchronisationNeedsADescriptorThatCanBeFlushed) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // fsync of a pipe fails with EINVAL.
    EXPECT_FALSE(NativeDesktopRevisionFloor::platformSynchronize(pipeEnds[0]));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_FALSE(NativeDesktopRevisionFloor::platformSynchronize(-1));
    test::TempDirectory dir;
    // A read-only descriptor is enough, as flushing needs no write access.
    const int file = ::open(dir.writeFile("floor", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_TRUE(NativeDesktopRevisionFloor::platformSynchronize(file));
    ::close(file);
    // A directory can't be opened for writing, so its entries are flushed through a read-only
    // descriptor.
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_TRUE(NativeDesktopRevisionFloor::platformSynchronize(directory));
    ::close(directory);
}

} // namespace
} // namespace quenvar
