/*
 * Creates a command, registers it, and only then opens its pipes and spawns the child. From there
 * join, poll, isRunning and terminate each move bytes through pump under the command's lock. A
 * started command is ended by terminate, which marks it closing, stops the child, reads what is
 * left and marks it joined. It leaves the registry after its own lock is released, because
 * registry scans take the two locks in the opposite order. failed_ is never cleared, so one lost
 * chunk or broken pipe marks the final result.
 */
#include "QuenvarCore/process/NativeDesktopCommand.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t ioChunk = 4096;
// Bounds one drain to 16 * 4096 = 65,536 bytes, the default capacity of a Linux pipe, so a child
// that writes without pause cannot hold the caller inside the lock.
constexpr int readsPerDrain = 16;
constexpr auto joinPollStep = std::chrono::milliseconds(5);
constexpr double maximumJoinSeconds = 120.0;
// The largest cap is 10,000,000 + 33,024 = 10,033,024 bytes. That is above maximumOutputLimit,
// which start would refuse; curl calls launchRegistered directly and so does not meet that check.
constexpr long long curlHeadRoom = 33024;
constexpr std::size_t curlErrorLimit = 8192;
constexpr std::size_t runOutputLimit = 65536;
constexpr std::size_t runErrorLimit = 32768;
// The runner's own terminations: an ended or failed child, and a time-out, cancellation or sweep.
constexpr int endedGrace = 0;
constexpr int stopGrace = 100;
constexpr int killWait = 750;

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
}

struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<NativeDesktopCommand>> commands;
};

// Never destroyed: a lingering command must stay reachable however late a sweep comes.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// Resetting to -1 makes a second close harmless and tells drain and pump that the stream is
// finished.
void closeIfOpen(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

NativeDesktopCommand::NativeDesktopCommand(std::string input, std::size_t outputLimit, std::size_t errorLimit)
    : id_(randomUUIDText())
    , input_(std::move(input))
    , outputLimit_(outputLimit)
    , errorLimit_(errorLimit) {}

NativeDesktopCommand::~NativeDesktopCommand() {
    closeDescriptors();
}

std::shared_ptr<NativeDesktopCommand> NativeDesktopCommand::start(const std::string& executable,
                                                                  std::vector<std::string> arguments, std::string input,
                                                                  std::map<std::string, std::string> environment,
                                                                  long long outputLimit, long long errorLimit) {
    // The negative checks must come before the casts below: -1 as std::size_t would become a huge
    // cap.
    if (input.size() > maximumInputBytes || outputLimit < 0 || outputLimit > maximumOutputLimit || errorLimit < 0 ||
        errorLimit > maximumErrorLimit) {
        refuse();
    }
    return launchRegistered(executable, std::move(arguments), std::move(input), std::move(environment),
                            static_cast<std::size_t>(outputLimit), static_cast<std::size_t>(errorLimit));
}

std::shared_ptr<NativeDesktopCommand> NativeDesktopCommand::curl(std::string config, long long limit) {
    if (limit < 1 || limit > maximumCurlLimit || config.size() > maximumInputBytes) {
        refuse();
    }
    // curl reads its whole configuration from standard input: nothing secret reaches its command line.
    return launchRegistered(curlExecutable, {"--disable", "--config", "-"}, std::move(config), {},
                            static_cast<std::size_t>(limit + curlHeadRoom), curlErrorLimit);
}

NativeDesktopCommand::Result NativeDesktopCommand::run(const std::string& executable,
                                                       std::vector<std::string> arguments, std::string input,
                                                       const std::function<bool()>& isCancelled,
                                                       double timeoutSeconds) {
    // launchRegistered does not check sizes, so each public entry point has to do it first.
    if (input.size() > maximumInputBytes) {
        refuse();
    }
    const auto command =
        launchRegistered(executable, std::move(arguments), std::move(input), {}, runOutputLimit, runErrorLimit);
    return command->join(isCancelled, timeoutSeconds);
}

std::shared_ptr<NativeDesktopCommand>
NativeDesktopCommand::launchRegistered(const std::string& executable, std::vector<std::string> arguments,
                                       std::string input, std::map<std::string, std::string> environment,
                                       std::size_t outputLimit, std::size_t errorLimit) {
    std::shared_ptr<NativeDesktopCommand> command;
    try {
        command.reset(new NativeDesktopCommand(std::move(input), outputLimit, errorLimit));
    } catch (const std::exception&) {
        refuse();
    }
    {
        Registry& commands = registry();
        std::lock_guard registryGuard(commands.lock);
        if (commands.commands.size() >= maximumRegistered) {
            refuse();
        }
        // A command that is being terminated holds its lock through the waits, so this scan blocks
        // until that attempt is over. If the attempt succeeded, joined_ is set by then and the
        // start goes ahead.
        for (const auto& [id, registered] : commands.commands) {
            std::lock_guard guard(registered->lock_);
            if (registered->closing_ && !registered->joined_) {
                refuse();
            }
        }
        // The count, the scan and this insertion share one hold of the registry lock, so two
        // simultaneous starts cannot both take the last place.
        commands.commands.emplace(command->id_, command);
    }
    bool launched = false;
    {
        // The registry lock is already released, so a slow spawn does not hold up other starts at
        // the registry. The command's lock keeps other callers away from half-open pipes.
        std::lock_guard guard(command->lock_);
        try {
            command->launch(executable, arguments, environment);
            launched = true;
        } catch (const std::exception&) {
            command->closeDescriptors();
        }
    }
    if (!launched) {
        Registry& commands = registry();
        std::lock_guard registryGuard(commands.lock);
        commands.commands.erase(command->id_);
        refuse(); // the underlying error is not passed on
    }
    return command;
}

std::pair<UniqueFd, UniqueFd> NativeDesktopCommand::makePipe() {
    int fds[2];
    // pipe2 sets close-on-exec atomically, so a spawn on another thread never inherits a half-made pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        refuse();
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void NativeDesktopCommand::launch(const std::string& executable, const std::vector<std::string>& arguments,
                                  const std::map<std::string, std::string>& environment) {
    // The child ends close when this function leaves, on success and on failure.
    auto [inputRead, inputWrite] = makePipe();
    // Each parent end moves into its member at once, so when a later step throws, launchRegistered
    // finds it there and closes it.
    inputFD_ = inputWrite.release();
    auto [outputRead, outputWrite] = makePipe();
    outputFD_ = outputRead.release();
    auto [errorRead, errorWrite] = makePipe();
    errorFD_ = errorRead.release();
    // There is no F_SETNOSIGPIPE on Linux: SIGPIPE is ignored by the whole program, so a write into a pipe whose
    // reader is gone fails with EPIPE.
    for (const int fd : {inputFD_, outputFD_, errorFD_}) {
        // Only the parent's ends become non-blocking. The two ends of a pipe have separate status
        // flags, so the child still gets ordinary blocking streams.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            refuse();
        }
    }
    // The child ends must not outlive this function in the parent: with a write end still open
    // here, drain would never see end of file.
    process_.spawn(executable, arguments, inputRead.get(), outputWrite.get(), errorWrite.get(), environment);
}

void NativeDesktopCommand::drain(int& fd, std::string& buffer, std::size_t limit) {
    if (fd < 0) {
        return;
    }
    char chunk[ioChunk];
    // An interrupted read uses up an attempt too, so the loop stays bounded whatever happens.
    for (int attempt = 0; attempt < readsPerDrain; ++attempt) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count == 0) {
            closeIfOpen(fd);
            return;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The pipe is empty for now but still has a writer; a later pump goes on from here.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            failed_ = true;
            closeIfOpen(fd);
            return;
        }
        // A cap of 0 means the stream is read and thrown away, which does not count as a failure.
        if (limit == 0) {
            continue;
        }
        const auto size = static_cast<std::size_t>(count);
        // With a cap of 10,000 and 8,192 bytes held, a chunk of 4,096 would make 12,288 and is
        // dropped whole. A later chunk of 1,000 still fits, so the text of a failed command may
        // have a gap.
        if (buffer.size() + size <= limit) {
            buffer.append(chunk, size);
        } else {
            failed_ = true; // the chunk is dropped; reading goes on so the child is not stalled on a full pipe
        }
    }
}

void NativeDesktopCommand::pump() {
    drain(outputFD_, output_, outputLimit_);
    drain(errorFD_, errors_, errorLimit_);
    if (inputFD_ < 0) {
        return;
    }
    if (inputOffset_ < input_.size()) {
        // One write of at most 4,096 bytes per pump: an input of 5,000 goes out as 4,096 and then
        // 904 if the pipe takes each in full, and the largest allowed input needs at least four
        // pumps.
        const std::size_t size = std::min(ioChunk, input_.size() - inputOffset_);
        const ssize_t written = ::write(inputFD_, input_.data() + inputOffset_, size);
        if (written > 0) {
            inputOffset_ += static_cast<std::size_t>(written);
        } else if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            failed_ = true;
            // Counts the rest as sent, so that the block below closes the pipe and frees the
            // input.
            inputOffset_ = input_.size();
        }
    }
    // An empty input gets here on the first pump, so the child reads end of file instead of
    // waiting for input.
    if (inputOffset_ == input_.size()) {
        closeIfOpen(inputFD_); // the child sees end of file
        std::string().swap(input_);
        inputOffset_ = 0;
    }
}

void NativeDesktopCommand::closeDescriptors() noexcept {
    closeIfOpen(inputFD_);
    closeIfOpen(outputFD_);
    closeIfOpen(errorFD_);
}

// A lost witness counts as ended here as well. That stops the waiting, and terminate then reports
// whether the end could be confirmed.
bool NativeDesktopCommand::childEnded() {
    std::lock_guard guard(process_.lock());
    return process_.observe() != NativeDesktopOwnedProcess::Observation::running;
}

NativeDesktopCommand::Result NativeDesktopCommand::resultLocked() {
    Result result;
    {
        std::lock_guard guard(process_.lock());
        result.status = process_.reaped() && process_.joinedStatus() ? *process_.joinedStatus() : -1;
    }
    result.output = output_;
    result.errors = errors_;
    result.joined = joined_;
    result.failed = !joined_ || failed_;
    return result;
}

// Must be called without lock_, which terminate takes itself. On a command that is already joined
// terminate just answers true, so repeated polls build the same result. With no grace, a failed
// child that ignores SIGTERM is killed almost at once.
NativeDesktopCommand::Result NativeDesktopCommand::endAndBuild() {
    const bool confirmed = terminate(endedGrace, killWait);
    std::lock_guard guard(lock_);
    Result result = resultLocked();
    result.joined = confirmed;
    result.failed = !confirmed || failed_;
    return result;
}

// The status stays -1 even when the child was reaped with a real one, so a stopped command cannot
// pass for a finished one. Output gathered so far is still handed over.
NativeDesktopCommand::Result NativeDesktopCommand::abandon() {
    const bool confirmed = terminate(stopGrace, killWait);
    std::lock_guard guard(lock_);
    Result result;
    result.status = -1;
    result.output = output_;
    result.errors = errors_;
    result.joined = confirmed;
    result.failed = true;
    return result;
}

NativeDesktopCommand::Result NativeDesktopCommand::join(const std::function<bool()>& isCancelled,
                                                        double timeoutSeconds) {
    // Checked before the conversion to clock ticks below, which is undefined for NaN, infinity or
    // a value too large for the clock's type.
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0 || timeoutSeconds > maximumJoinSeconds) {
        return abandon();
    }
    const auto started = Clock::now();
    const auto cancelled = [&isCancelled] {
        return isCancelled && isCancelled();
    };
    if (cancelled()) {
        return abandon();
    }
    const auto deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        // The deadline is tested before the child is looked at, so a timeout of 0 abandons the
        // command even if it has already ended.
        if (Clock::now() >= deadline) {
            return abandon();
        }
        {
            // The lock is given up before each sleep and before isCancelled is asked, so another
            // thread can terminate the command in between; joined_ or closing_ then ends this
            // loop.
            std::lock_guard guard(lock_);
            if (joined_) {
                break;
            }
            pump();
            if (closing_ || failed_ || childEnded()) {
                break;
            }
        }
        std::this_thread::sleep_for(joinPollStep);
        if (cancelled()) {
            return abandon();
        }
    }
    return endAndBuild();
}

std::optional<NativeDesktopCommand::Result> NativeDesktopCommand::poll() {
    {
        std::lock_guard guard(lock_);
        if (!joined_) {
            pump();
            // failed_ also ends the wait, so a child that overran its cap is stopped rather than
            // left running.
            if (!closing_ && !failed_ && !childEnded()) {
                return std::nullopt;
            }
        }
    }
    return endAndBuild();
}

bool NativeDesktopCommand::terminate(int graceMilliseconds, int killMilliseconds) {
    // Out-of-range waits change nothing: a command must not be left closing by a call that could never end it.
    if (graceMilliseconds < 0 || graceMilliseconds > NativeDesktopOwnedProcess::maximumGraceMilliseconds ||
        killMilliseconds < 1 || killMilliseconds > NativeDesktopOwnedProcess::maximumKillMilliseconds) {
        return false;
    }
    // The actions are moved out and run after both locks are released, so an action may call back
    // into this command or start another one.
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard guard(lock_);
        if (!joined_) {
            closing_ = true;
            // Collects what is already waiting, since no bytes move while the process is being
            // ended.
            pump();
            if (!process_.terminate(graceMilliseconds, killMilliseconds)) {
                return false; // stays registered, closing and not joined: later starts are refused
            }
            // Picks up what the child wrote while it was ending; after closeDescriptors that text
            // would be gone.
            pump();
            closeDescriptors();
            std::string().swap(input_);
            inputOffset_ = 0;
            // Set before the registry entry goes, so a scan that comes in between sees a joined
            // command and does not take it for a lingering one.
            joined_ = true;
            taken.swap(afterJoin_);
        }
    }
    {
        // Erasing drops the registry's reference, so the caller needs a shared_ptr of its own, as
        // run and retireLingering have. A second call finds no entry and changes nothing.
        Registry& commands = registry();
        std::lock_guard registryGuard(commands.lock);
        commands.commands.erase(id_);
    }
    for (auto& action : taken) {
        action();
    }
    return true;
}

// Asking also services the pipes. A closing command answers false although its child may still be
// alive.
bool NativeDesktopCommand::isRunning() {
    std::lock_guard guard(lock_);
    if (joined_ || closing_) {
        return false;
    }
    pump();
    return !failed_ && !childEnded();
}

void NativeDesktopCommand::whenJoined(std::function<void()> action) {
    {
        // terminate takes the list under this same lock, so an action is either queued in time or
        // run below, and cannot be missed or run twice.
        std::lock_guard guard(lock_);
        if (!joined_) {
            afterJoin_.push_back(std::move(action));
            return;
        }
    }
    action();
}

bool NativeDesktopCommand::retireLingering() {
    // terminate takes the registry lock and erases from the map, so the sweep works on a copy. The
    // copied pointers also keep each command alive meanwhile.
    std::vector<std::shared_ptr<NativeDesktopCommand>> snapshot;
    {
        Registry& commands = registry();
        std::lock_guard registryGuard(commands.lock);
        for (const auto& [id, command] : commands.commands) {
            snapshot.push_back(command);
        }
    }
    for (const auto& command : snapshot) {
        bool lingering;
        {
            std::lock_guard guard(command->lock_);
            lingering = command->closing_ && !command->joined_;
        }
        if (lingering) {
            // The answer can be ignored because hasLingering looks again at the end. The commands
            // are stopped one after another, each taking up to about 100 + 750 ms.
            command->terminate(stopGrace, killWait);
        }
    }
    return !hasLingering();
}

bool NativeDesktopCommand::hasLingering() {
    Registry& commands = registry();
    std::lock_guard registryGuard(commands.lock);
    for (const auto& [id, command] : commands.commands) {
        std::lock_guard guard(command->lock_);
        if (command->closing_ && !command->joined_) {
            return true;
        }
    }
    return false;
}

} // namespace quenvar
