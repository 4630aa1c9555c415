/*
 * Turns the kernel's link, address and route notices into network paths for one handler, called on
 * one thread. The monitor shares a Core with its worker thread and forwards its calls there.
 * start() and post() queue blocks and signal an eventfd, which run() polls beside the netlink
 * socket. A queued subscribe() opens that socket and delivers the first path; later events lead to
 * deliver(), which passes on only a path that differs from the last. mutex_ guards the flags, the
 * handler and the queue, and is not held while a block or the handler runs.
 */
#include "QuenvarCore/platform/linux/LinuxNetworkPathMonitor.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"

#include <array>
#include <cerrno>
#include <deque>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar {

class LinuxNetworkPathMonitor::Core {
public:
    Core(std::string label, std::set<InterfaceType> prohibited, std::filesystem::path sysfsRoot)
        : label_(std::move(label))
        , prohibited_(std::move(prohibited))
        , classifier_(routes_, std::move(sysfsRoot))
        , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }

    // Only the first call counts: a later one returns early and its handler is dropped. The
    // subscription is posted after the lock is released, because post() takes the same
    // non-recursive mutex.
    void start(Handler handler) {
        {
            std::lock_guard lock(mutex_);
            if (started_) {
                return;
            }
            started_ = true;
            handler_ = std::move(handler);
        }
        post([this] { subscribe(); });
    }

    // Nothing sets cancelled_ back, so this is final. A handler that deliver() has already copied
    // out may still be running when this returns.
    void cancel() noexcept {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        handler_ = nullptr;
        wakeUp();
    }

    void post(std::function<void()> block) {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        wakeUp();
    }

    void stop() noexcept {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wakeUp();
    }

    void run() {
        // A label "net.path" names the thread "path"; one without a dot is used whole. Linux
        // refuses thread names over 15 bytes, hence the cut.
        const std::size_t lastDot = label_.rfind('.');
        const std::string name = lastDot == std::string::npos ? label_ : label_.substr(lastDot + 1);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        for (;;) {
            bool cancelled = false;
            {
                std::lock_guard lock(mutex_);
                // Leaving only on an empty queue lets blocks posted before stop() run, and those
                // they post in turn.
                if (stopping_ && blocks_.empty()) {
                    return;
                }
                cancelled = cancelled_;
            }
            // The socket is closed here and not in cancel(), which may run on another thread while
            // this one polls it.
            if (cancelled) {
                events_.reset();
            }
            // poll() skips a negative descriptor, so without a subscription only the eventfd wakes
            // the loop.
            std::array<pollfd, 2> fds{{{wake_.get(), POLLIN, 0}, {events_ ? events_.get() : -1, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[0].revents != 0) {
                // One read resets the counter however many wake-ups it holds. It comes before the
                // blocks run, so a block posted later signals again and is not missed.
                eventfd_t ignored = 0;
                (void)::eventfd_read(wake_.get(), &ignored);
                runBlocks();
            }
            if (events_ && fds[1].revents != 0) {
                drainEvents();
                deliver();
            }
        }
    }

private:
    void wakeUp() noexcept { (void)::eventfd_write(wake_.get(), 1); }

    void runBlocks() {
        for (;;) {
            std::function<void()> block;
            {
                // The block leaves the queue and the lock is released before it runs, so it may
                // itself call post() or cancel().
                std::lock_guard lock(mutex_);
                if (blocks_.empty()) {
                    return;
                }
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            try {
                block();
            } catch (...) {
                // A block has nobody to tell; the queue goes on with the next.
            }
        }
    }

    // Listening starts before the first reading, so no change falls between the two.
    void subscribe() {
        UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        if (!socket) {
            return;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        {
            // cancel() may have come before this block ran; the local socket then closes on return
            // and no path is delivered.
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
        }
        events_ = std::move(socket);
        deliver();
    }

    // Each message only says that something changed: the path is read afresh. An overrun (ENOBUFS) says the same.
    void drainEvents() {
        std::array<char, 8192> buffer{};
        // Emptying the socket folds a burst into one delivery: ten queued messages cause one fresh
        // reading.
        for (;;) {
            const ssize_t got = ::recv(events_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) {
                continue;
            }
            return;
        }
    }

    void deliver() {
        const std::optional<std::vector<NetworkLink>> links = links_.links();
        if (!links) {
            return;
        }
        NetworkPath path = networkPathOf(*links, routes_.routeInterface("default"), classifier_, prohibited_);
        if (delivered_ && *delivered_ == path) {
            return;
        }
        // The copy lets the handler run without the lock and call cancel(), which clears handler_
        // while the copy stays alive.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            handler = handler_;
        }
        delivered_ = path;
        if (handler) {
            handler(path);
        }
    }

    const std::string label_;
    const std::set<InterfaceType> prohibited_;
    // Must stay declared above classifier_, which keeps a reference to it: members are built in
    // this order and destroyed in reverse.
    LinuxRouteInspector routes_;
    LinuxNetworkLinks links_;
    LinuxInterfaceClassifier classifier_;
    UniqueFd wake_;
    // The queue's thread alone touches these.
    UniqueFd events_;
    std::optional<NetworkPath> delivered_;

    std::mutex mutex_;
    bool started_ = false;
    bool cancelled_ = false;
    bool stopping_ = false;
    Handler handler_;
    std::deque<std::function<void()>> blocks_;
};

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor(std::string label, std::set<InterfaceType> prohibited,
                                                 std::filesystem::path sysfsRoot)
    : core_(std::make_shared<Core>(std::move(label), std::move(prohibited), std::move(sysfsRoot))) {
    // The thread keeps its own share, so that it may outlive a monitor dropped by one of its blocks.
    worker_ = std::thread([core = core_] { core->run(); });
}

LinuxNetworkPathMonitor::~LinuxNetworkPathMonitor() {
    core_->stop();
    // A thread cannot join itself. When a block drops the monitor, the thread is detached and its
    // share of the Core lasts until run() returns.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void LinuxNetworkPathMonitor::start(Handler handler) {
    core_->start(std::move(handler));
}

void LinuxNetworkPathMonitor::cancel() noexcept {
    core_->cancel();
}

void LinuxNetworkPathMonitor::post(std::function<void()> block) {
    core_->post(std::move(block));
}

} // namespace quenvar
