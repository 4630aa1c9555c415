#pragma once

#include "QuenvarCore/diagnostics/DebugLog.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::test {

// Installs itself as the debug log's sink for its lifetime and keeps every line as "Component: message", the
// component's raw value first ("HelperIPC: request.begin; command=stop").
class LogRecorder {
public:
    LogRecorder() {
        DebugLog::setSink([this](DebugLog::Component component, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(rawValue(component)) + ": " + std::string(line));
        });
    }
    ~LogRecorder() { DebugLog::setSink({}); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace quenvar::test
