// One table of register maps read over every transport from peers this
// project didn't write: Modbus TCP from the simulator, Modbus RTU from
// libmodbus's RTU server and from pymodbus's serial server, each on a pty.
// Every transport gives the same readings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/pollers.h"
#include "base/json.h"
#include "cli/test_command.h"
#include "modbus_sim.h"
#include "platform/log.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "support/libmodbus_server_posix.h"
#include "support/process_posix.h"
#include "support/rtu_indicators_posix.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Both RTU servers, every scale from scaleFor and the test command use this number; an RTU server
// leaves requests for another unit unanswered. The last test's expected text spells out "unit 7"
// too.
constexpr int unit = 7;
constexpr const char* pymodbusPython = "/usr/bin/python3";

struct registerMap {
    std::string name;
    nlohmann::json config;
    // Keyed by the address of the first word: {2, {0x0001, 0x86A0}} fills registers 2 and 3.
    // load() puts every map into one server, so two maps must not claim the same register of a
    // kind, or the later one overwrites the earlier.
    std::map<std::uint16_t, std::vector<std::uint16_t>> holding, input;
    // What the reading says.
    std::optional<double> kg;
    bool overload = false;
    std::string error;
};

// Worked values: 0xFF38 is 65336, less 65536 gives -200; 0x000186A0 is 100000, which one decimal
// makes 10000; 0x00020000 is 131072, halved to 65536. Status 0b101 sets bits 0 and 2, stable and
// overload; 0b1000 sets bit 3, which turns 250 into -250. With status 0 the data-OK bit is off, so
// the 7 beside it is no weight. An int32 at 65535 would also need register 65536, past the 16-bit
// addresses, hence exception 2.
const std::vector<registerMap>& maps() {
    static const std::vector<registerMap> all = {
        {"int16, holding", {{"weight", {{"address", 0}, {"type", "int16"}}}}, {{0, {0xFF38}}}, {}, -200},
        {"uint16, input", {{"weight", {{"fn", 4}, {"address", 1}, {"type", "uint16"}}}}, {}, {{1, {60000}}}, 60000},
        {"int32, high word first, 1 decimal", {{"weight", {{"address", 2}, {"type", "int32"}, {"decimals", 1}}}},
         {{2, {0x0001, 0x86A0}}}, {}, 10000},
        {"int32, low word first", {{"weight", {{"address", 4}, {"type", "int32"}, {"word_order", "low_first"}}}},
         {{4, {0x86A0, 0x0001}}}, {}, 100000},
        {"uint32, input, factor 0.5", {{"weight", {{"fn", 4}, {"address", 6}, {"type", "uint32"}, {"factor", 0.5}}}},
         {}, {{6, {0x0002, 0x0000}}}, 65536},
        {"float32, high word first", {{"weight", {{"address", 8}, {"type", "float32"}}}}, {{8, {0x449A, 0x5000}}}, {}, 1234.5},
        {"float32, input, low word first",
         {{"weight", {{"fn", 4}, {"address", 10}, {"type", "float32"}, {"word_order", "low_first"}}}},
         {}, {{10, {0x5000, 0x449A}}}, 1234.5},
        {"status beside the weight, over capacity",
         {{"weight", {{"address", 12}, {"type", "int16"}}}, {"status", {{"address", 13}, {"stable_bit", 0}, {"overload_bit", 2}}}},
         {{12, {500, 0b101}}}, {}, 500, true},
        {"status apart, in input registers, negative",
         {{"weight", {{"address", 20}, {"type", "uint16"}}}, {"status", {{"fn", 4}, {"address", 60}, {"negative_bit", 3}}}},
         {{20, {250}}}, {{60, {0b1000}}}, -250},
        {"data-OK bit off",
         {{"weight", {{"address", 30}, {"type", "int16"}}}, {"status", {{"address", 31}, {"valid_bit", 4}}}},
         {{30, {7, 0}}}, {}, std::nullopt, false,
         "the indicator says its weight data isn't ready (data-OK bit off)"},
        {"beyond the indicator's registers", {{"weight", {{"address", 65535}, {"type", "int32"}}}}, {}, {},
         std::nullopt, false, "Modbus exception 2: illegal data address (check the register number)"},
    };
    return all;
}

scaleDef scaleFor(const registerMap& m, std::size_t i) {
    scaleDef d;
    d.ID = "map-" + std::to_string(i);
    d.Name = m.name;
    d.UnitID = unit;
    // EXPECT, because ASSERT can't be used in a function that returns a value: a failed decode is
    // reported under the map's name and the scale is returned all the same.
    EXPECT_TRUE(decodeJson(m.config.dump(), d.Config)) << m.name;
    d.Config.PollMs = 100;
    return d;
}

// What a transport's reading of a map says, to compare across transports.
struct seen {
    std::optional<double> kg;
    bool overload = false;
    std::string error;
    bool operator==(const seen&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of seen.
void PrintTo(const seen& s, std::ostream* os) {
    *os << (s.kg ? std::to_string(*s.kg) : "no weight") << (s.overload ? " over" : "") << " " << s.error;
}
// Weight and overload count only while connected, so a value left in a disconnected reading
// compares as none; the error is taken either way.
seen seenIn(const reading& r) { return {r.Connected ? r.WeightKg : std::nullopt, r.Connected && r.Overload, r.Error}; }
seen expected(const registerMap& m) { return {m.kg, m.overload, m.error}; }

// A template, so any server with setHolding and setInput will do. A map without words, such as the
// one at 65535, loads nothing.
template <class Server>
void load(Server& server) {
    for (const registerMap& m : maps()) {
        for (const auto& [address, words] : m.holding) server.setHolding(address, words);
        for (const auto& [address, words] : m.input) server.setInput(address, words);
    }
}

// Every map as a Modbus RTU scale on `port`, read once all have a reading.
std::vector<seen> readOverRtu(const std::string& port, const serialSpec& line) {
    std::vector<std::unique_ptr<scalePoller>> pollers;
    for (std::size_t i = 0; i < maps().size(); ++i) {
        scaleDef d = scaleFor(maps()[i], i);
        d.Connection = "modbus_rtu";
        d.SerialPort = port;
        d.Config.Serial = line;
        pollers.push_back(newPoller(d));
        pollers.back()->start();
    }
    std::vector<seen> got(maps().size());
    // Each pass reads every poller afresh and ends the wait only if all maps match in that same
    // pass. After 10 s the last pass is returned as it stands, and expectTheTable then names the
    // maps that differ.
    for (auto until = steadyClock::now() + 10s; steadyClock::now() < until; std::this_thread::sleep_for(20ms)) {
        bool all = true;
        for (std::size_t i = 0; i < pollers.size(); ++i) {
            got[i] = seenIn(pollers[i]->current());
            all = all && got[i] == expected(maps()[i]);
        }
        if (all) break;
    }
    for (auto& p : pollers) p->shutdown();
    return got;
}

void expectTheTable(const std::vector<seen>& got) {
    ASSERT_EQ(got.size(), maps().size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected(maps()[i])) << maps()[i].name;
}

class rtuPeers : public ::testing::Test {
protected:
    void SetUp() override {
        setLogToConsole(false);
        ASSERT_TRUE(link.ok());
    }
    void TearDown() override { setLogToConsole(true); }
    // The pollers or the test command open the near end, the peer's server the far one. As a
    // fixture member it is new for each test and outlives the servers in the test's body.
    test::ptyLink link;
};

TEST_F(rtuPeers, theTableOverModbusTcpFromTheSimulator) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    load(sim);
    std::vector<seen> got;
    for (std::size_t i = 0; i < maps().size(); ++i) {
        scaleDef d = scaleFor(maps()[i], i);
        d.Host = "127.0.0.1";
        d.Port = sim.port();
        modbusReader reader(withPollerDefaults(d));
        auto r = reader.readOnce();
        // readOnce can return an error in place of a reading; its message goes into the same
        // field, so it compares with the same table row as a poller's reading does.
        got.push_back(r ? seenIn(*r) : seen{std::nullopt, false, r.error().message()});
    }
    expectTheTable(got);
}

TEST_F(rtuPeers, theTableOverRtuFromLibmodbus) {
    test::libmodbusRtuServer server;
    load(server);
    ASSERT_TRUE(server.start(link.far(), unit, 19200, 'E'));
    expectTheTable(readOverRtu(link.near(), serialSpec{.Baud = 19200, .Parity = "even"}));
}

// JSON keys are strings, so the int32 at address 2 becomes "2": [1, 34464]. Both start as object()
// because a default json value would dump as null if no map filled it.
nlohmann::json registersJson() {
    nlohmann::json holding = nlohmann::json::object(), input = nlohmann::json::object();
    for (const registerMap& m : maps()) {
        for (const auto& [address, words] : m.holding) holding[std::to_string(address)] = words;
        for (const auto& [address, words] : m.input) input[std::to_string(address)] = words;
    }
    return {{"holding", holding}, {"input", input}};
}

// pymodbus's server as its own process, on the far end of the link.
class pymodbusServer {
public:
    // The whole table travels as the last argument, so this server has its registers from the
    // start and needs no load().
    explicit pymodbusServer(const std::string& port, int baud, const std::string& parity)
        : server_({pymodbusPython, KELVARN_TEST_SOURCE_DIR "/support/pymodbus_rtu_server.py", port,
                   std::to_string(unit), std::to_string(baud), parity, registersJson().dump()}) {}
    bool ready() {
        return server_.waitForOutput([](std::string_view out) { return out.find("ready") != out.npos; }, 10s);
    }
    std::string output() const { return server_.out() + server_.err(); }

private:
    test::process server_;
};

bool havePymodbus() {
    // The import runs in the same interpreter as the server would; Python exits with a nonzero
    // code if it fails, and the test is skipped.
    test::process probe({pymodbusPython, "-c", "import pymodbus.server"});
    return probe.waitForExit(20s) == 0;
}

TEST_F(rtuPeers, theTableOverRtuFromPymodbus) {
    if (!havePymodbus()) KELVARN_SKIP_WITHOUT("pymodbus for /usr/bin/python3 (apt-get install python3-pymodbus python3-serial)");
    // 8N1: pyserial's asynchronous open of a pty with parity fails its
    // second tcsetattr (EINVAL), which a real port doesn't.
    pymodbusServer server(link.far(), 19200, "N");
    ASSERT_TRUE(server.ready()) << server.output();
    expectTheTable(readOverRtu(link.near(), serialSpec{.Baud = 19200}));
}

// The test command reads a unit on a port given by name, its line settings
// in the 19200,8E1 form.
TEST_F(rtuPeers, theTestCommandReadsAUnitOnAPort) {
    test::libmodbusRtuServer server;
    // Chosen above 32767 to show the sign: the command prints them as int16, 65535 as -1 and 32768
    // as -32768.
    const std::vector<std::uint16_t> words = {65535, 32768};
    server.setHolding(100, words);
    ASSERT_TRUE(server.start(link.far(), unit, 19200, 'E'));
    auto args = parseTestArgs({link.near(), "19200,8E1", std::to_string(unit), "3", "100", "2"});
    ASSERT_TRUE(args) << args.error().message();
    std::vector<std::string> out;
    context ctx;
    // The command goes on reading until its context is cancelled. The first output is the header
    // and the second the first reading, so the callback cancels at two.
    std::thread loop([&] {
        runIndicatorTest(ctx, *args, [&](std::string_view s) {
            out.emplace_back(s);
            if (out.size() >= 2) ctx.cancel();
        });
    });
    // Joined before out is looked at, since the callback fills it on the other thread without a
    // lock.
    loop.join();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "Reading 2 registers from " + link.near() +
                          " (19200 baud, 8 data bits, even parity, 1 stop bits) unit 7, function 3, "
                          "address 100. Press Ctrl+C to stop.\n");
    EXPECT_NE(out[1].find("  100=-1 101=-32768\n"), std::string::npos) << out[1];
}

}  // namespace
}  // namespace kelvarn
