// modbus-sim: the test indicator as a program, for scripts and demos. Serves
// until SIGINT or SIGTERM (Ctrl+C), so it also runs in the background.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "modbus_sim.h"
#include "sim_options.h"

namespace {

using namespace kelvarn::test;

// The result becomes the exit status: 2 for a bad command line, while a simulator that fails to
// start gives 1.
int usageError(std::string_view message) {
    fmt::print(stderr, "modbus-sim: {}\n{}", message, simUsage);
    return 2;
}

// A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 1502 give "[::1]:1502".
std::string hostPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// One weighing every 30 s: the truck drives on over 4 s, the weight
// settles and stays for 16 s, then the truck drives off.
double truckKg(double seconds) {
    constexpr double loadKg = 24180;
    double t = std::fmod(seconds, 30.0);
    // The ramp carries a jitter of up to 100 kg either way. At t = 2 the ramp gives 12090 and the
    // jitter -100, so 11990. In the first instants of a cycle the sum can fall below zero.
    if (t < 4) return loadKg * t / 4 + (std::fmod(t * 7, 1.0) - 0.5) * 200;
    if (t < 20) return loadKg;
    if (t < 24) return loadKg * (24 - t) / 4;
    return 0;
}

// Each expiry writes one weight and arms the timer again, so the updates go on until the timer is
// cancelled or io stops. The handler holds references to the timer and the simulator, so both must
// outlive io.run().
void driveTrucks(boost::asio::steady_timer& timer, modbusSim& sim, std::uint16_t at,
                 std::chrono::steady_clock::time_point start) {
    timer.expires_after(std::chrono::milliseconds(250));
    timer.async_wait([&timer, &sim, at, start](const boost::system::error_code& ec) {
        if (ec) return;
        std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
        // The full load of 24180 kg is 241800 tenths, or 0x0003B088, stored as words 0x0003 and
        // 0xB088. A negative weight wraps to its 32-bit two's complement.
        auto tenths = static_cast<std::uint32_t>(std::lround(truckKg(since.count()) * 10));
        sim.setHolding(at, {static_cast<std::uint16_t>(tenths >> 16),
                            static_cast<std::uint16_t>(tenths & 0xFFFF)});
        driveTrucks(timer, sim, at, start);
    });
}

int run(const simOptions& options) {
    // Taken before the ready line, so a signal right after it still ends cleanly.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping io makes io.run() below return, and the simulator is then stopped in the ordinary
    // way. This pending wait also keeps io.run() from returning at once when no truck is asked
    // for.
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    modbusSim sim(options.listen, options.port);
    for (const registerValues& r : options.holding) sim.setHolding(r.address, r.values);
    for (const registerValues& r : options.input) sim.setInput(r.address, r.values);
    // One text is enough to switch identification on, since basicIdentity leaves out the empty
    // ones.
    if (!options.vendor.empty() || !options.product.empty() || !options.revision.empty())
        sim.setIdentity(basicIdentity(options.vendor, options.product, options.revision));
    if (options.unit) sim.answerOnlyUnit(*options.unit);
    if (kelvarn::result<> started = sim.start(); !started) {
        fmt::print(stderr, "{}\n", started.error().message());
        return 1;
    }
    boost::asio::steady_timer trucks(io);
    if (options.truck) driveTrucks(trucks, sim, *options.truck, std::chrono::steady_clock::now());
    // The port is asked of the simulator after it has started, because with --port 0 the number
    // isn't known earlier.
    fmt::print("modbus-sim listening on {}\n", hostPort(sim.address(), sim.port()));
    // Output to a pipe is buffered, so without the flush a script waiting for this line could wait
    // until the program ends.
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
    // Looked at after the whole line has parsed, so a bad option next to --help still ends in the
    // usage error.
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
