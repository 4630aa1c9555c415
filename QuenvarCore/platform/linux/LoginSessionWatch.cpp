/*
 * Calls a function when logind announces a session or a user, at once and again after given
 * delays. start() launches a thread and blocks until run() has connected and added its matches
 * there, which a promise reports. serve() then repeats on that thread: it handles bus messages,
 * makes the follow-up calls that are due and polls the bus beside an eventfd. The destructor
 * signals that eventfd and joins the thread. Only the watch's thread uses the due times, so they
 * need no lock, while watching_ is atomic for readers elsewhere.
 */
#include "QuenvarCore/platform/linux/LoginSessionWatch.h"

#include "QuenvarCore/platform/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <thread>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

// sd-bus gives its deadlines as absolute CLOCK_MONOTONIC microseconds, so they have to be compared
// with this same clock.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
}

class LoginSessionWatch final : public UserSessionWatch {
public:
    LoginSessionWatch(std::function<void()> appeared, std::vector<std::chrono::milliseconds> followUps)
        : appeared_(std::move(appeared))
        , followUps_(std::move(followUps))
        , stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The join waits for a call in progress, so the function is not called after this returns. The
    // thread is not joinable when start() never ran or failed.
    ~LoginSessionWatch() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }
    LoginSessionWatch(const LoginSessionWatch&) = delete;
    LoginSessionWatch& operator=(const LoginSessionWatch&) = delete;

    bool watching() const noexcept override { return watching_; }

    // The connection and the matches are made on the watch's own thread, which alone uses the bus afterwards.
    bool start(const std::string& address) {
        if (!stop_) {
            return false;
        }
        std::promise<bool> ready;
        std::future<bool> started = ready.get_future();
        thread_ = std::thread([this, address, ready = std::move(ready)]() mutable { run(address, ready); });
        // Blocks until run() sets the promise. On failure the thread is joined here, which leaves
        // the destructor nothing to stop.
        if (!started.get()) {
            thread_.join();
            return false;
        }
        return true;
    }

private:
    static int onAnnouncement(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LoginSessionWatch*>(userdata);
        // A new announcement replaces the follow-ups still waiting. With delays of 1, 3, 10 and 30
        // s, one at second 0 calls at 0, 1, 3, 10 and 30. Another at second 2 drops those due at
        // 3, 10 and 30 and calls at 2, 3, 5, 12 and 32.
        self->due_.clear();
        const Clock::time_point now = Clock::now();
        for (std::chrono::milliseconds delay : self->followUps_) {
            self->due_.push_back(now + delay);
        }
        self->call();
        return 0;
    }

    void call() {
        try {
            appeared_();
        } catch (...) {
            // The receiver is gone (its queue closed): nothing is left to tell.
        }
    }

    void run(const std::string& address, std::promise<bool>& ready) {
        sd_bus* bus = nullptr;
        // `result` carries the first failure past the remaining steps to one shared exit.
        int result = sd_bus_new(&bus);
        if (result >= 0) {
            result = sd_bus_set_address(bus, address.c_str());
        }
        if (result >= 0) {
            result = sd_bus_set_bus_client(bus, 1);
        }
        if (result >= 0) {
            result = sd_bus_start(bus);
        }
        for (const char* member : {"SessionNew", "UserNew"}) {
            if (result >= 0) {
                // No slot is kept, so each match lives as long as the bus, which is released
                // before this thread ends and thus before `this` goes.
                result = sd_bus_match_signal(bus, nullptr, logind, managerPath, managerInterface, member,
                                             &LoginSessionWatch::onAnnouncement, this);
            }
        }
        if (result < 0) {
            sd_bus_flush_close_unref(bus);
            ready.set_value(false);
            return;
        }
        // Set before the promise, so that start() does not return true before watching_ has been
        // set.
        watching_ = true;
        ready.set_value(true);
        while (serve(bus)) {
        }
        watching_ = false;
        sd_bus_flush_close_unref(bus);
    }

    // One round: what the bus has, the follow-ups that are due, then a wait. False once the watch ends.
    bool serve(sd_bus* bus) {
        int result;
        // Messages already queued inside sd-bus do not make its descriptor readable, so they are
        // worked off before the poll.
        while ((result = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (result < 0) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        // Follow-ups that fell due together cause one call. Using the same `now` twice makes the
        // entries counted exactly the ones erased.
        const auto dueCount = std::count_if(due_.begin(), due_.end(), [&](Clock::time_point at) { return at <= now; });
        std::erase_if(due_, [&](Clock::time_point at) { return at <= now; });
        if (dueCount > 0) {
            call();
        }

        int timeout = -1;
        if (!due_.empty()) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin
            // until the time came.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*std::min_element(due_.begin(), due_.end()) - now);
            timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
        }
        std::uint64_t busDeadline = 0;
        if (sd_bus_get_timeout(bus, &busDeadline) >= 0 && busDeadline != UINT64_MAX) {
            const std::uint64_t current = monotonicMicroseconds();
            // Also rounded up: 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. The 60 s
            // cap keeps the value within int, and waking early only costs another round.
            const int busWait =
                busDeadline <= current
                    ? 0
                    : static_cast<int>(std::min<std::uint64_t>((busDeadline - current + 999) / 1000, 60'000));
            // -1 means no limit, so it must not enter min(), where it would beat a real deadline.
            timeout = timeout < 0 ? busWait : std::min(timeout, busWait);
        }
        const int events = sd_bus_get_events(bus);
        if (events < 0) {
            return false;
        }
        pollfd entries[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(entries, 2, timeout) < 0 && errno != EINTR) {
            return false;
        }
        // An interrupted poll leaves revents at zero, so the watch goes on.
        return (entries[1].revents & POLLIN) == 0;
    }

    std::function<void()> appeared_;
    std::vector<std::chrono::milliseconds> followUps_;
    std::vector<Clock::time_point> due_; // the watch thread's own
    UniqueFd stop_;
    std::thread thread_;
    std::atomic<bool> watching_{false};
};

} // namespace

std::unique_ptr<UserSessionWatch> watchLoginSessions(const std::string& busAddress, std::function<void()> appeared,
                                                     std::vector<std::chrono::milliseconds> followUps) {
    auto watch = std::make_unique<LoginSessionWatch>(std::move(appeared), std::move(followUps));
    if (!watch->start(busAddress)) {
        return nullptr;
    }
    return watch;
}

} // namespace quenvar
