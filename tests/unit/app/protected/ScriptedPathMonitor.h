#pragma once

#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/platform/NetworkPathMonitor.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace quenvar::test {

inline NetworkPathInterface link(std::string name, unsigned index, InterfaceType type) {
    return {std::move(name), index, type};
}

inline NetworkPath satisfiedPath(std::vector<NetworkPathInterface> interfaces, std::set<InterfaceType> used) {
    return {NetworkPath::Status::satisfied, std::move(interfaces), std::move(used)};
}

// A path monitor the test drives: its updates and posted blocks run in order on a serial queue of its own. The test
// keeps the script; the attempt owns the monitor made from it.
class PathScript : public std::enable_shared_from_this<PathScript> {
public:
    // Delivered as soon as the monitor starts, when set.
    std::optional<NetworkPath> onStart;

    std::unique_ptr<NetworkPathMonitor> makeMonitor() { return std::make_unique<Monitor>(shared_from_this()); }

    // Queues an update; a cancelled monitor delivers none.
    void deliver(NetworkPath path) {
        queue_.post([this, path = std::move(path)] {
            NetworkPathMonitor::Handler handler;
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) {
                    return;
                }
                handler = handler_;
            }
            if (handler) {
                handler(path);
            }
        });
    }
    // Waits until everything queued so far has run.
    void drain() {
        queue_.sync([] {});
    }
    // Holds the queue until the returned promise is set.
    std::shared_ptr<std::promise<void>> stall() {
        auto gate = std::make_shared<std::promise<void>>();
        queue_.post([waiting = gate->get_future().share()] { waiting.wait(); });
        return gate;
    }
    bool started() const { return started_; }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    class Monitor final : public NetworkPathMonitor {
    public:
        explicit Monitor(std::shared_ptr<PathScript> script)
            : script_(std::move(script)) {}
        void start(Handler handler) override {
            {
                std::lock_guard lock(script_->mutex_);
                script_->handler_ = std::move(handler);
            }
            script_->started_ = true;
            if (script_->onStart) {
                script_->deliver(*script_->onStart);
            }
        }
        void cancel() noexcept override {
            std::lock_guard lock(script_->mutex_);
            script_->cancelled_ = true;
            script_->handler_ = nullptr;
        }
        void post(std::function<void()> block) override { script_->queue_.post(std::move(block)); }

    private:
        std::shared_ptr<PathScript> script_;
    };

    SerialQueue queue_{"org.quenvar.test.path"};
    mutable std::mutex mutex_;
    NetworkPathMonitor::Handler handler_;
    bool cancelled_ = false;
    std::atomic<bool> started_{false};
};

} // namespace quenvar::test
