#pragma once

#include "QuenvarCore/platform/Pidfd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {

inline std::set<std::string> directoryNames(const char* path) {
    std::set<std::string> names;
    if (DIR* directory = ::opendir(path)) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        ::closedir(directory);
    }
    return names;
}

// This process's open descriptors, without the one that reads the list.
inline std::size_t openDescriptorCount() {
    return directoryNames("/proc/self/fd").size() - 1;
}

// Every child of every thread of this process, zombies included.
inline std::set<std::string> childProcesses() {
    std::set<std::string> children;
    for (const std::string& task : directoryNames("/proc/self/task")) {
        std::ifstream file("/proc/self/task/" + task + "/children");
        std::string pid;
        while (file >> pid) {
            children.insert(pid);
        }
    }
    return children;
}

// Ends and reaps a child whose owner can no longer do it (its witness was made lost on purpose).
inline void reapBehindOwner(pid_t pid) {
    const int pidfd = openPidfd(pid);
    ASSERT_GE(pidfd, 0) << "pidfd_open: " << std::strerror(errno);
    sendPidfdSignal(pidfd, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED), 0) << std::strerror(errno);
    ::close(pidfd);
}

// Reads one line from a pipe within the time-out; none at end of file or on time-out.
inline std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) <= 0) {
            continue;
        }
        char c;
        const ssize_t count = ::read(fd, &c, 1);
        if (count <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

inline std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    return text;
}

// Fails the test when it leaves a descriptor open or a child unreaped.
class NoLeakTest : public ::testing::Test {
protected:
    void SetUp() override {
        descriptorsBefore_ = openDescriptorCount();
        childrenBefore_ = childProcesses();
    }
    void TearDown() override {
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a descriptor leaked";
        EXPECT_EQ(childProcesses(), childrenBefore_) << "a child was left unreaped";
    }

private:
    std::size_t descriptorsBefore_ = 0;
    std::set<std::string> childrenBefore_;
};

} // namespace quenvar::test
