#pragma once

#include "QuenvarCore/base/Error.h"

#include <exception>
#include <functional>
#include <memory>

namespace quenvar {

class ExecutorError : public Error {
public:
    enum class Code {
        closed,    // "The queue is closed."
        reentrant, // "A synchronous call from the queue's own thread would never return."
    };

    explicit ExecutorError(Code code);

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// What becomes of an exception that posted work lets out. Without a handler the program ends, as it does when an
// exception leaves a thread.
using UncaughtWorkHandler = std::function<void(std::exception_ptr)>;

namespace detail {

// The part of an executor that work is handed to. A timer keeps this rather than the executor, so that a timer
// outliving its queue finds it closed instead of gone.
class WorkSink {
public:
    virtual ~WorkSink() = default;
    // Queues `work` and answers true, or answers false (leaving `work` with the caller) once no more is taken.
    virtual bool offer(std::function<void()>& work) = 0;
};

} // namespace detail

// Where posted work runs: a SerialQueue (one thread, in order) or a ThreadPool (several threads).
class Executor {
public:
    virtual ~Executor() = default;

    // Queues `work` to run later, never on the calling thread's stack. Throws ExecutorError closed once the
    // executor takes no more work.
    virtual void post(std::function<void()> work);

    virtual std::shared_ptr<detail::WorkSink> sink() const noexcept = 0;
};

} // namespace quenvar
