/*
 * Lets the model's tests fire timers and run queued work at chosen moments. A timer is a map entry
 * under a rising number, and the handle given to the caller erases that entry when destroyed, so
 * dropping the handle cancels the timer. Advancing fires due entries in order of time and drains
 * the event loop after each, so a timer set by a callback can still fire within the same step.
 * Waiting for a condition goes by real time instead and leaves the manual clock alone.
 */
#include "tests/unit/app/ModelTestSupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

namespace quenvar::test {

// Refers back to the timers object, which must therefore outlive each handle.
class ManualTimers::Handle final : public ModelTimer {
public:
    Handle(ManualTimers& timers, std::uint64_t id)
        : timers_(timers)
        , id_(id) {}
    // Erasing by number does nothing once a single shot has fired and its entry is gone.
    ~Handle() override { timers_.entries_.erase(id_); }

    std::uint64_t id() const noexcept { return id_; }

private:
    ManualTimers& timers_;
    std::uint64_t id_;
};

std::unique_ptr<ModelTimer> ManualTimers::singleShot(std::chrono::milliseconds delay, std::function<void()> fire) {
    return add(delay, false, std::move(fire));
}

std::unique_ptr<ModelTimer> ManualTimers::repeating(std::chrono::milliseconds interval, std::function<void()> fire) {
    return add(interval, true, std::move(fire));
}

std::unique_ptr<ModelTimer> ManualTimers::add(std::chrono::milliseconds delay, bool repeat,
                                              std::function<void()> fire) {
    // Numbers are not reused, so an old handle cannot erase a newer timer.
    const std::uint64_t id = nextId_++;
    entries_[id] = Entry{clock_.monotonicNow() + delay, delay, repeat, std::move(fire)};
    return std::make_unique<Handle>(*this, id);
}

void ManualTimers::advance(std::chrono::milliseconds step) {
    const Clock::MonotonicTime target = clock_.monotonicNow() + step;
    // Work already queued runs before the clock moves, so timers it sets count from the present
    // time.
    drainEvents();
    for (;;) {
        auto next = entries_.end();
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            // The strict comparison lets the lower number, the timer set earlier, win when two are
            // due together.
            if (entry->second.due <= target && (next == entries_.end() || entry->second.due < next->second.due)) {
                next = entry;
            }
        }
        if (next == entries_.end()) {
            break;
        }
        // With timers due in 30 and 70 ms, a step of 100 moves the clock by 30, 40 and finally 30.
        clock_.advance(next->second.due - clock_.monotonicNow());
        // The callback may drop its own handle: fire a copy.
        const std::function<void()> fire = next->second.fire;
        if (next->second.repeat) {
            // At least 1 ms is added, since a zero interval would stay due and the loop would
            // never end.
            next->second.due += std::max(next->second.interval, std::chrono::milliseconds(1));
        } else {
            // Removed before the callback runs, so pending() no longer counts it there.
            entries_.erase(next);
        }
        fire();
        drainEvents();
    }
    clock_.advance(target - clock_.monotonicNow());
    drainEvents();
}

std::size_t ManualTimers::pending() const {
    return entries_.size();
}

std::size_t ManualTimers::repeatingCount() const {
    std::size_t count = 0;
    for (const auto& [id, entry] : entries_) {
        count += entry.repeat ? 1 : 0;
    }
    return count;
}

std::optional<ManualTimers::Schedule> ManualTimers::schedule(const ModelTimer* timer) const {
    const auto* handle = dynamic_cast<const Handle*>(timer);
    // Reached for a null timer as well as for one of another type.
    if (handle == nullptr) {
        return std::nullopt;
    }
    const auto entry = entries_.find(handle->id());
    if (entry == entries_.end()) {
        return std::nullopt;
    }
    return Schedule{entry->second.interval,
                    std::chrono::duration_cast<std::chrono::milliseconds>(entry->second.due - clock_.monotonicNow())};
}

void drainEvents() {
    // Posted work may post more (a resumed coroutine starting a task); a few rounds run all of it.
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    drainEvents();
    // Tested before the deadline, so a condition that already holds succeeds even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        drainEvents();
    }
    return true;
}

} // namespace quenvar::test
