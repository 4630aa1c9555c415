#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/process/NativeDesktopTunnelWitness.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(TunnelWitnessTest, NameIsUtunWithACanonicalUnitAndIndexIsPositiveSigned) {
    struct Row {
        const char* name;
        std::uint32_t index;
        bool valid;
    };
    const Row rows[] = {
        {"utun0", 1, true},
        {"utun7", 2147483647u, true},
        {"utun4294967295", 5, true},
        {"utun4294967296", 5, false},
        {"utun01", 5, false},
        {"utun", 5, false},
        {"utun+1", 5, false},
        {"utun-1", 5, false},
        {"utun 1", 5, false},
        {"tun0", 5, false},
        {"Utun0", 5, false},
        {"utun0", 0, false},
        {"utun0", 2147483648u, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " index " + std::to_string(row.index));
        EXPECT_EQ(NativeDesktopTunnelWitness::isValid(row.name, row.index), row.valid);
        if (row.valid) {
            const NativeDesktopTunnelWitness witness(row.name, row.index);
            EXPECT_EQ(witness.interfaceName, row.name);
            EXPECT_EQ(witness.interfaceIndex, row.index);
        } else {
            try {
                NativeDesktopTunnelWitness(row.name, row.index);
                ADD_FAILURE() << "accepted";
            } catch (const NativeDesktopRuntimeFailure& failure) {
                EXPECT_EQ(failure.code(), NativeDesktopRuntimeFailureCode::format);
            }
        }
    }
}

} // namespace
} // namespace quenvar
