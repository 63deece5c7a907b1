// modbus-sim: the test indicator as a program, for scripts and demos. Serves
// until SIGINT or SIGTERM (Ctrl+C), so it also runs in the background.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "modbus_sim.h"
#include "sim_options.h"

namespace {

using namespace kelvarn::test;

int usageError(std::string_view message) {
    fmt::print(stderr, "modbus-sim: {}\n{}", message, simUsage);
    return 2;
}

std::string hostPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

int run(const simOptions& options) {
    // Taken before the ready line, so a signal right after it still ends cleanly.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code&, int) {});

    modbusSim sim(options.listen, options.port);
    for (const registerValues& r : options.holding) sim.setHolding(r.address, r.values);
    for (const registerValues& r : options.input) sim.setInput(r.address, r.values);
    if (kelvarn::result<> started = sim.start(); !started) {
        fmt::print(stderr, "{}\n", started.error().message());
        return 1;
    }
    fmt::print("modbus-sim listening on {}\n", hostPort(sim.address(), sim.port()));
    std::fflush(stdout);
    io.run();
    sim.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    kelvarn::result<simOptions> options = parseSimArgs(args);
    if (!options) return usageError(options.error().message());
    if (options->help) {
        fmt::print("{}", simUsage);
        return 0;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        fmt::print(stderr, "modbus-sim: {}\n", e.what());
        return 1;
    }
}
