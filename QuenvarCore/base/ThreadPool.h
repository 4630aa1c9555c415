#pragma once

#include "QuenvarCore/base/Executor.h"

#include <cstddef>
#include <memory>

namespace quenvar {

// Work run on whichever of several threads is free, in no set order. A thread is started when work arrives and
// none is idle, up to `maximumThreads`; beyond that work waits for a thread. Destroying a pool refuses new work,
// runs what is queued and joins the threads.
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t maximumThreads, UncaughtWorkHandler uncaught = {});
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool for work that belongs to no queue of its own (a session's expiry, for one). It is never
    // destroyed, and work that throws there ends the program.
    static ThreadPool& shared();

    std::shared_ptr<detail::WorkSink> sink() const noexcept override;

private:
    class Core;

    std::shared_ptr<Core> core_;
};

} // namespace quenvar
