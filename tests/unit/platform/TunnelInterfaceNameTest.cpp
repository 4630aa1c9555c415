#include "QuenvarCore/platform/TunnelInterfaceName.h"

#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(TunnelInterfaceName, TakesTheLowestFreeNumber) {
    test::TempDirectory devices;
    EXPECT_EQ(lowestFreeTunnelInterfaceName(devices.root()), "utun0");

    devices.writeFile("lo", "");
    devices.writeFile("eth0", "");
    devices.writeFile("utun0", "");
    // The device entries are links into the device tree; a dangling one still names a device.
    devices.plantSymlink("../../devices/virtual/net/utun1", "utun1");
    devices.writeFile("utun3", "");
    EXPECT_EQ(lowestFreeTunnelInterfaceName(devices.root()), "utun2");
}

} // namespace
} // namespace quenvar
