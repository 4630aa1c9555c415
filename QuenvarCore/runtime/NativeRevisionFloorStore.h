#pragma once

#include <cstdint>

namespace quenvar {

// One persisted minimum revision that only moves up. The pair of floors holds its two stores under this interface.
class NativeRevisionFloorStore {
public:
    virtual ~NativeRevisionFloorStore() = default;

    // The stored revision (0 while nothing is stored), or -1 when it cannot be read.
    virtual std::int64_t current() = 0;
    // True when the floor is now at least `revision` and on stable storage; a lower floor is never written.
    virtual bool raise(std::int64_t revision) = 0;
};

} // namespace quenvar
