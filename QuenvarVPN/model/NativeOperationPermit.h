#pragma once

#include <mutex>

namespace quenvar {

// The cancellation token of one connect or route switch, shared by every step of it. Its owner cancels it once when
// it abandons the operation; a cancelled permit is never reused (the next operation gets a new one). The helper client
// refuses a mutating command of a cancelled operation before anything is sent.
class NativeOperationPermit {
public:
    void cancel() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }

    bool cancelled() const {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

// The process-wide lane of the commands that change the helper's state: a sender holds its lock while it tests the
// permit, connects and writes, never while it waits for the reply. Mutating commands therefore reach the helper one
// at a time, in the order their senders took the lane. Recursive, so a nested request on the same thread goes on.
class NativeMutationLane {
public:
    // Created on first use (thread-safe) and never destroyed.
    static NativeMutationLane& shared();

    std::recursive_mutex lock;

private:
    NativeMutationLane() = default;
};

} // namespace quenvar
