#pragma once

#include <condition_variable>
#include <mutex>

namespace quenvar {

// The one-shot gate that holds a read back until its attempt has recorded it, so that a cancel arriving at any
// moment finds the read. At most one thread waits on it: the read it was made for.
class NativeDesktopReadPermit {
public:
    // Returns at once once released; otherwise blocks until release.
    void wait();
    // Marks the permit released (for good) and wakes the waiter.
    void release();

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool isReleased_ = false;
};

} // namespace quenvar
