#pragma once

#include "QuenvarCore/platform/NetworkPathMonitor.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace quenvar {

// The path monitor of the calling thread's network namespace. One thread, named after the last part of `label`,
// stands for the serial queue: it listens to rtnetlink link, address and route events and runs the handler and the
// posted blocks in order. On each event it reads the links (LinuxNetworkLinks) and the main table's IPv4 default
// route (LinuxRouteInspector) afresh and classifies each link up with LinuxInterfaceClassifier over `sysfsRoot`.
// Dropping the monitor from one of its own blocks lets the thread finish on its own.
class LinuxNetworkPathMonitor final : public NetworkPathMonitor {
public:
    LinuxNetworkPathMonitor(std::string label, std::set<InterfaceType> prohibited,
                            std::filesystem::path sysfsRoot = "/sys");
    ~LinuxNetworkPathMonitor() override;
    LinuxNetworkPathMonitor(const LinuxNetworkPathMonitor&) = delete;
    LinuxNetworkPathMonitor& operator=(const LinuxNetworkPathMonitor&) = delete;

    void start(Handler handler) override;
    void cancel() noexcept override;
    void post(std::function<void()> block) override;

private:
    class Core;

    std::shared_ptr<Core> core_;
    std::thread worker_;
};

} // namespace quenvar
