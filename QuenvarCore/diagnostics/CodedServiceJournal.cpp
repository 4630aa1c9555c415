#include "QuenvarCore/diagnostics/CodedServiceJournal.h"

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Iso8601.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/DiagnosticLine.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/WriteAll.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

void readAll(int fd, std::size_t size, std::string& into) {
    into.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    into.resize(done);
}

// Drops an incomplete UTF-8 sequence at the end, left by cutting the bytes at a fixed size.
void dropIncompleteTail(std::string& text) {
    std::size_t start = text.size();
    std::size_t continuation = 0;
    while (start > 0 && continuation < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start == 0) {
        return;
    }
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (expected > 1 && continuation + 1 < expected) {
        text.resize(start - 1);
    }
}

// Splits pipe output into lines: our reading of "a coded summary of each chunk" is one journal line per complete
// output line. The unterminated tail waits for more data; bytes are never decoded here, so a
// UTF-8 sequence split across reads is joined again before its line is used.
class LineAssembler {
public:
    void add(std::string_view chunk, std::vector<std::string>& complete) {
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) {
                hold(chunk);
                return;
            }
            hold(chunk.substr(0, end));
            takeInto(complete);
            chunk.remove_prefix(end + 1);
        }
    }

    // The unterminated last line at end of file, if any.
    void finish(std::vector<std::string>& complete) {
        if (!pending_.empty() || overflowed_) {
            takeInto(complete);
        }
    }

private:
    void hold(std::string_view part) {
        if (overflowed_) {
            return;
        }
        const std::size_t room = CodedServiceJournal::maxPendingLineBytes - pending_.size();
        if (part.size() <= room) {
            pending_ += part;
            return;
        }
        pending_ += part.substr(0, room);
        overflowed_ = true;
        // Cut at the last blank, so that no word (and so no secret the redaction looks for) is kept half.
        if (const std::size_t blank = pending_.find_last_of(" \t"); blank != std::string::npos && blank > 0) {
            pending_.resize(blank);
        } else {
            dropIncompleteTail(pending_);
        }
    }

    // A blank line is dropped: journaled it would be a bare time stamp, which the status and a start failure would
    // show as the core's last words.
    void takeInto(std::vector<std::string>& complete) {
        std::string line = std::move(pending_);
        pending_.clear();
        overflowed_ = false;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // CR LF ends one line
        }
        if (!unicode::trimmed(line).empty()) {
            complete.push_back(std::move(line));
        }
    }

    std::string pending_;
    bool overflowed_ = false;
};

} // namespace

CodedServiceJournal::CodedServiceJournal(std::filesystem::path file, const Clock& clock)
    : file_(std::move(file))
    , name_(file_.filename().native())
    , clock_(clock) {
    std::filesystem::path directory = file_.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    UniqueFd directoryFd = openDirectoryNoFollow(directory);
    if (!directoryFd) {
        throw PrivateFileError("open directory", errno);
    }
    writePrivateFileAtomicallyAt(directoryFd.get(), name_, {}, "." + name_ + "-");
    directoryFd_ = std::move(directoryFd);
}

CodedServiceJournal::~CodedServiceJournal() {
    close();
}

void CodedServiceJournal::append(std::string_view text) noexcept {
    try {
        appendLines({std::string(text)});
    } catch (...) {
        // Out of memory: the line is dropped.
    }
}

void CodedServiceJournal::appendLines(const std::vector<std::string>& texts) {
    std::string lines;
    for (const std::string& text : texts) {
        lines += '[';
        lines += iso8601(clock_.wallNow());
        lines += "] ";
        lines += diagnosticLineText(text);
        lines += '\n';
    }
    std::lock_guard lock(mutex_);
    if (closed_ || lines.empty()) {
        return;
    }
    writeLinesLocked(lines);
}

void CodedServiceJournal::writeLinesLocked(const std::string& lines) {
    // A file removed meanwhile is created again, private; a symbolic link put in its place is refused.
    UniqueFd file(::openat(directoryFd_.get(), name_.c_str(),
                           O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file) {
        return;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        return;
    }
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
        return;
    }
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    if (size + lines.size() <= maxFileBytes) {
        writeAll(file.get(), lines);
        return;
    }
    std::string contents;
    readAll(file.get(), size, contents);
    contents += lines;
    std::size_t start = contents.size() > keptFileBytes ? contents.size() - keptFileBytes : 0;
    if (start > 0 && contents[start - 1] != '\n') {
        const std::size_t end = contents.find('\n', start);
        start = end == std::string::npos ? contents.size() : end + 1;
    }
    file.reset();
    try {
        writePrivateFileAtomicallyAt(directoryFd_.get(), name_, std::string_view(contents).substr(start),
                                     "." + name_ + "-");
    } catch (const PrivateFileError&) {
        // The lines are dropped; the file keeps its earlier contents.
    }
}

UniqueFd CodedServiceJournal::makeOutputPipe() {
    std::lock_guard lock(readersMutex_);
    if (closing_) {
        throw Error("The core journal is closed.");
    }
    for (auto reader = readers_.begin(); reader != readers_.end();) {
        if (reader->finished) {
            reader->thread.join();
            reader = readers_.erase(reader);
        } else {
            ++reader;
        }
    }
    if (!wakeFd_) {
        wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeFd_) {
            const int error = errno;
            throw SystemError(errorDomain::quenvar, error,
                              std::string("Could not create the core output pipe: ") + std::strerror(error));
        }
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        throw SystemError(errorDomain::quenvar, error,
                          std::string("Could not create the core output pipe: ") + std::strerror(error));
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Non-blocking reads: a spurious wake-up from poll must not leave the reader stuck in read().
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    Reader& reader = readers_.emplace_back();
    try {
        reader.thread =
            std::thread(&CodedServiceJournal::readLoop, this, std::move(readEnd), wakeFd_.get(), std::ref(reader));
    } catch (...) {
        readers_.pop_back();
        throw;
    }
    return writeEnd;
}

void CodedServiceJournal::readLoop(UniqueFd readEnd, int wakeFd, Reader& reader) {
    LineAssembler assembler;
    std::array<char, readChunkBytes> buffer{};
    std::vector<std::string> lines;
    while (true) {
        std::array<pollfd, 2> watched{{{readEnd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (watched[1].revents != 0) {
            break; // closed: whatever is still in the pipe is dropped
        }
        if (watched[0].revents == 0) {
            continue;
        }
        const ssize_t got = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        const bool ended = got <= 0;
        try {
            lines.clear();
            if (ended) {
                assembler.finish(lines);
            } else {
                assembler.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)), lines);
            }
            if (!lines.empty()) {
                appendLines(lines);
            }
        } catch (...) {
            // Out of memory: these lines are dropped, the reader goes on.
        }
        if (ended) {
            break;
        }
    }
    readEnd.reset();
    reader.finished = true;
}

void CodedServiceJournal::close() noexcept {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    std::lock_guard readersLock(readersMutex_);
    closing_ = true;
    if (wakeFd_) {
        const std::uint64_t one = 1;
        while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    for (Reader& reader : readers_) {
        if (reader.thread.joinable()) {
            reader.thread.join();
        }
    }
    readers_.clear();
    wakeFd_.reset();
    std::lock_guard lock(mutex_);
    directoryFd_.reset();
}

} // namespace quenvar
