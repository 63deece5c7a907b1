// Every serial port a test's scales open goes through here and is counted
// and timed, then opened for real.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "serial/port.h"

namespace kelvarn::test {

class countingOpener {
public:
    countingOpener() {
        old_ = replaceSerialOpener([this](const std::string& name, const serialSpec& spec,
                                          const context& cancel)
                                       -> result<std::unique_ptr<serialStream>> {
            {
                std::lock_guard lock(mu_);
                attempts_.push_back(steadyClock::now());
                cancels_.push_back(cancel);
            }
            auto port = openSerial(name, spec, cancel);
            if (!port) return fail(std::move(port.error()));
            return std::make_unique<serialPort>(std::move(*port));
        });
    }
    ~countingOpener() { replaceSerialOpener(std::move(old_)); }
    std::vector<steadyClock::time_point> attempts() const {
        std::lock_guard lock(mu_);
        return attempts_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        attempts_.clear();
        cancels_.clear();
    }
    std::size_t opens() const { return attempts().size(); }
    // The contexts the opens were given, which end the ports' reads.
    std::vector<context> cancels() const {
        std::lock_guard lock(mu_);
        return cancels_;
    }

private:
    serialOpenerFn old_;
    mutable std::mutex mu_;
    std::vector<steadyClock::time_point> attempts_;
    std::vector<context> cancels_;
};


}  // namespace kelvarn::test
