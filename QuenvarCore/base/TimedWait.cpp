#include "QuenvarCore/base/TimedWait.h"

namespace quenvar {
namespace {

class SystemTimedWait final : public TimedWait {
public:
    const Clock& clock() const noexcept override { return Clock::system(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                   Clock::MonotonicTime deadline) override {
        condition.wait_until(lock, deadline);
    }
};

} // namespace

TimedWait& TimedWait::system() {
    // Never destroyed: threads still waiting at exit may use it.
    static SystemTimedWait* const wait = new SystemTimedWait;
    return *wait;
}

} // namespace quenvar
