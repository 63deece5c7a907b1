// The weighing yard of the soak run: sixteen Modbus TCP indicators on the
// simulator and four serial indicators on kernel ptys, each showing weights
// that change at random, and the test back end over TLS from the test CA,
// which can go down and come back on the same port.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "modbus_sim.h"
#include "soak_ledger.h"
#include "support/pty_posix.h"
#include "test_backend.h"
#include "test_ca.h"

namespace kelvarn::soak {

inline constexpr int modbusScales = 16;
inline constexpr int serialScales = 4;
inline constexpr int scaleCount = modbusScales + serialScales;
inline constexpr const char* agentToken = "soak-token";
inline constexpr const char* pairingCode = "SOAK-2345";

std::string scaleId(int scale);
// The scale of a "soak-N" id, or -1.
int scaleOfId(const std::string& id);
bool isSerial(int scale);

// A serial indicator streaming its weight ten times a second on a pty whose
// slave the agent opens through a fixed link, so the line can be unplugged
// (the pty closed, the link gone) and plugged in again (a new pty behind the
// same link).
class serialIndicator {
public:
    explicit serialIndicator(std::filesystem::path link);
    ~serialIndicator();
    serialIndicator(const serialIndicator&) = delete;
    serialIndicator& operator=(const serialIndicator&) = delete;

    const std::filesystem::path& port() const { return link_; }
    bool plugIn();
    void unplug();
    void setWeight(std::int64_t kg) { kg_ = kg; }

private:
    void stream(const std::stop_token& stop);

    std::filesystem::path link_;
    std::atomic<std::int64_t> kg_{0};
    std::mutex mu_;
    std::unique_ptr<test::ptyPair> pty_;
    std::jthread streamer_;  // last: stops before the pty goes
};

class soakSite {
public:
    soakSite(const std::filesystem::path& folder, soakLedger& ledger);
    ~soakSite();

    // "" when every indicator and the back end run, else why not.
    std::string start();

    test::modbusSim& modbus(int scale) { return *sims_.at(scale); }
    serialIndicator& serial(int scale) { return *lines_.at(scale - modbusScales); }
    // Sets the weight at the indicator and enters it in the ledger.
    void setWeight(int scale, std::int64_t kg);
    // Every scale changes weight at random, each new weight held for 0.5
    // to 8 s, until stopChanging.
    void startChanging();
    void stopChanging();

    // The back end goes away with its port, and comes back on the same one.
    void stopBackend();
    std::string startBackend();
    test::testBackend* backend() { return backend_.get(); }
    std::string url() const;
    const std::filesystem::path& caCert() const { return ca_.caCert; }
    // Modbus connections the indicators accepted in all.
    std::uint64_t connectionsAccepted() const;

private:
    nlohmann::json definitions() const;
    void change(const std::stop_token& stop);
    void tally(const test::recordedCall& call, int status, const std::string& body);

    std::filesystem::path folder_;
    soakLedger& ledger_;
    test::testCa ca_;
    int backendPort_ = 0;
    std::vector<std::unique_ptr<test::modbusSim>> sims_;
    std::vector<std::unique_ptr<serialIndicator>> lines_;
    std::unique_ptr<test::testBackend> backend_;
    std::atomic<std::int64_t> nextKg_{20000};
    std::jthread changer_;
};

}  // namespace kelvarn::soak
