// The agent run as a site runs it: paired with the real pair command against
// the test back end, reading simulated indicators, ended with Ctrl+C.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "support/netns_posix.h"
#include "modbus_sim.h"
#include "test_backend.h"

namespace kelvarn::e2e {

using steadyClock = std::chrono::steady_clock;

inline constexpr const char* agentToken = "agent-token-7";
inline constexpr const char* pairingCode = "PAIR-2345";

// A Modbus scale whose definition sets every value a poller would default,
// so an unchanged entry keeps its poller when a new list arrives.
inline nlohmann::json modbusScale(const std::string& id, const std::string& name,
                                  std::uint16_t port) {
    return {{"id", id},
            {"name", name},
            {"host", "127.0.0.1"},
            {"port", port},
            {"unit_id", 1},
            {"config",
             {{"weight", {{"fn", 3}, {"address", 0}, {"type", "int32"}}},
              {"stability", {{"window_ms", 400}, {"tolerance_kg", 0}}},
              {"poll_ms", 100}}}};
}

// A serial scale at 9600 baud on the port (a pty's slave in these tests).
inline nlohmann::json serialScale(const std::string& id, const std::string& name,
                                  const std::string& port) {
    return {{"id", id},
            {"name", name},
            {"connection", "serial"},
            {"serial_port", port},
            {"config", {{"serial", {{"baud", 9600}}}, {"poll_ms", 100}}}};
}

// Kilograms as the indicator's int32 register pair, high word first.
inline void setWeight(test::modbusSim& sim, std::uint32_t kg) {
    sim.setHolding(0, {std::uint16_t(kg >> 16), std::uint16_t(kg & 0xffff)});
}

// One "scale_agent_report" call, stamped when the test saw it arrive.
struct arrivedReport {
    steadyClock::time_point at;
    std::string body;
    nlohmann::json readings;

    // The reading of the scale, or null when the report has none for it.
    nlohmann::json of(const std::string& scaleId) const {
        if (readings.is_array())
            for (const auto& r : readings)
                if (r.value("scale_id", "") == scaleId) return r;
        return nullptr;
    }
    bool weighs(const std::string& scaleId, double kg, bool stable) const {
        nlohmann::json r = of(scaleId);
        return r.is_object() && r.value("weight_kg", -1.0) == kg && r.value("stable", !stable) == stable;
    }
};

// The reports that arrive from now on, in order.
class reportWatch {
public:
    explicit reportWatch(const test::testBackend& backend)
        : backend_(backend), seen_(backend.callCount(test::reportFunction)) {}

    std::optional<arrivedReport> next(std::chrono::milliseconds timeout) {
        if (pending_.empty() && !take(timeout)) return std::nullopt;
        arrivedReport r = std::move(pending_.front());
        pending_.pop_front();
        return r;
    }
    // Skips reports until one satisfies the test.
    std::optional<arrivedReport> until(const std::function<bool(const arrivedReport&)>& wanted,
                                       std::chrono::milliseconds timeout) {
        auto deadline = steadyClock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
            if (left <= std::chrono::milliseconds(0)) return std::nullopt;
            auto r = next(left);
            if (!r || wanted(*r)) return r;
        }
    }

private:
    bool take(std::chrono::milliseconds timeout) {
        if (!backend_.waitForCalls(test::reportFunction, seen_ + 1, timeout)) return false;
        auto now = steadyClock::now();
        auto calls = backend_.calls(test::reportFunction);
        for (size_t i = seen_; i < calls.size(); ++i) {
            const auto& params = calls[i].params;
            nlohmann::json readings = params.is_object() && params.contains("p_readings")
                                          ? params["p_readings"]
                                          : nlohmann::json();
            pending_.push_back({now, calls[i].body, readings});
        }
        seen_ = calls.size();
        return true;
    }

    const test::testBackend& backend_;
    size_t seen_;
    std::deque<arrivedReport> pending_;
};

// The whole lines of the output that hold the text.
inline size_t linesWith(std::string_view out, std::string_view text) {
    size_t n = 0;
    for (const auto& line : wholeLines(out))
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

class agentTest : public e2eTest {
protected:
    void SetUp() override {
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        backend = std::make_unique<test::testBackend>();
        ASSERT_TRUE(backend->ok()) << backend->startError();
        programBackend(*backend);
    }

    // A back end on the same port again, programmed as at the start.
    void restartBackend() {
        int port = backend->port();
        backend->stop();
        backend.reset();
        backend = std::make_unique<test::testBackend>(test::backendOptions{.port = port});
        ASSERT_TRUE(backend->ok()) << backend->startError();
        programBackend(*backend);
    }

    void setScales(const std::string& rev, nlohmann::json scales) {
        scales_ = {rev, std::move(scales)};
        backend->setScales(agentToken, scales_);
    }

    void pair() {
        auto p = start({"pair", pairingCode}, {{"KELVARN_URL", backend->url()}});
        ASSERT_EQ(p->wait(std::chrono::seconds(10)), 0) << p->out();
    }

    void startAgent() { agent = start({"run"}, {{"KELVARN_URL", backend->url()}}); }

    // Ctrl+C (or a service manager's SIGTERM) ends the agent with 0; its log
    // file ends with what it echoed.
    void stopAgent(std::chrono::milliseconds within = std::chrono::seconds(5), int signal = SIGINT) {
        agent->sendSignal(signal);
        EXPECT_EQ(agent->wait(within), 0) << agent->out();
        EXPECT_TRUE(slurp(logFile()).ends_with(agent->out())) << agent->out();
    }

    bool waitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return agent->waitForOutput(
            [&](std::string_view out) { return out.find(text) != std::string_view::npos; }, timeout);
    }

    // Log lines so far that hold the text.
    size_t logged(const std::string& text) {
        agent->waitForOutput([](std::string_view) { return false; }, 100ms);  // take in what came
        return linesWith(agent->out(), text);
    }
    // Waits until at least `count` log lines hold the text.
    bool waitForLogged(const std::string& text, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return agent->waitForOutput(
            [&](std::string_view out) { return linesWith(out, text) >= count; }, timeout);
    }

    std::filesystem::path dataFolder() const {
        return scratch.path() / "ProgramData" / "Kelvarn Scales";
    }
    std::filesystem::path logFile() const { return dataFolder() / "agent.log"; }

    std::unique_ptr<test::testBackend> backend;
    std::unique_ptr<process> agent;

private:
    void programBackend(test::testBackend& b) {
        b.addPairing(pairingCode, {"agent-7", agentToken, "North Yard", "Gate 2", "Weigh PC"});
        b.setScales(agentToken, scales_);
    }

    test::scaleList scales_;
};

}  // namespace kelvarn::e2e
