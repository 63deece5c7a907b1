// The simulator and the libmodbus server helper, each checked against
// libmodbus, a Modbus implementation this project didn't write.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "modbus_sim.h"
#include "support/libmodbus_server_posix.h"
#include "support/raw_modbus_client.h"

namespace kelvarn::test {
namespace {

// A libmodbus TCP client connected to a loopback port.
class libmodbusClient {
public:
    // A failed modbus_new_tcp leaves ctx_ null and a failed connect leaves an allocated context,
    // and both show up as connected() being false. Tests check that before calling read, which
    // hands ctx_ on unchecked.
    explicit libmodbusClient(std::uint16_t port, int unit = 1)
        : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        if (!ctx_) return;
        // Set before the first request, because libmodbus writes this unit into the header of what
        // it sends.
        modbus_set_slave(ctx_, unit);
        connected_ = modbus_connect(ctx_) == 0;
    }
    ~libmodbusClient() {
        // A context whose connect failed still has to be freed, so the test here is on ctx_ and
        // not on connected_.
        if (!ctx_) return;
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // The destructor frees ctx_, so a copy would free the same context a second time.
    libmodbusClient(const libmodbusClient&) = delete;
    libmodbusClient& operator=(const libmodbusClient&) = delete;

    bool connected() const { return connected_; }
    modbus_t* get() const { return ctx_; }

    // The registers read, or empty with `err` set to libmodbus's errno.
    std::vector<std::uint16_t> read(int function, int address, int count, int& err) {
        // The buffer is sized up front because libmodbus writes `count` values straight into it.
        // Function 3 reads holding registers; any other number reads input registers.
        std::vector<std::uint16_t> values(count);
        int got = function == 3 ? modbus_read_registers(ctx_, address, count, values.data())
                                : modbus_read_input_registers(ctx_, address, count, values.data());
        // errno is copied before anything else runs that could change it. libmodbus reports a
        // Modbus exception this way too, as one of its EMBX codes.
        err = got < 0 ? errno : 0;
        values.resize(got < 0 ? 0 : got);
        return values;
    }

private:
    modbus_t* ctx_;
    bool connected_ = false;
};

using words = std::vector<std::uint16_t>;

class simLibmodbusTest : public ::testing::Test {
protected:
    // The tables are filled before the simulator starts, so the first request already finds them.
    // A failed assertion in SetUp makes gtest skip the test body.
    void SetUp() override {
        sim.setHolding(0, {1, 2, 0xFFFF});
        sim.setInput(10, {0x8000});
        result<> started = sim.start();
        ASSERT_TRUE(started) << started.error().message();
    }
    modbusSim sim;
};

TEST_F(simLibmodbusTest, LibmodbusReadsWhatTheSimulatorHolds) {
    // Unit 7 rather than the default 1, so the check on seen.unit below can't pass by accident.
    libmodbusClient client(sim.port(), 7);
    ASSERT_TRUE(client.connected());
    int err = 0;
    EXPECT_EQ(client.read(3, 0, 3, err), (words{1, 2, 0xFFFF}));
    // 125 is the largest count one read may ask for. Only three registers were set, and the other
    // 122 are still answered.
    EXPECT_EQ(client.read(3, 0, 125, err).size(), 125u) << modbus_strerror(err);

    EXPECT_EQ(client.read(4, 10, 1, err), (words{0x8000}));
    seenRequest seen = sim.lastRequest();
    // A read request is 12 bytes: 7 of header and 5 of protocol data. The last five here are
    // function 4, address 10 as 0, 10 and count 1 as 0, 1.
    ASSERT_EQ(seen.raw.size(), 12u);
    EXPECT_EQ(seen.unit, 7);
    EXPECT_EQ(seen.txId, getWord(seen.raw, 0));
    EXPECT_EQ(bytes(seen.raw.begin() + 7, seen.raw.end()), (bytes{4, 0, 10, 0, 1}));

    // Two reads of function 3 and one of function 4, all over the client's single connection.
    EXPECT_EQ(sim.requests(3), 2u);
    EXPECT_EQ(sim.requests(4), 1u);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

TEST_F(simLibmodbusTest, LibmodbusSeesTheSimulatorsExceptions) {
    struct testCase {
        const char* name;
        std::function<void(modbusSim&)> arrange;
        int address;
        int count;
        int err;
    };
    // The first case gets its exception from the register range: two registers from 65535 would
    // need address 65536. The others plan a fault that lasts one reply, so nothing carries over
    // into the next case.
    const testCase cases[] = {
        {"read past 65535", [](modbusSim&) {}, 65535, 2, EMBXILADD},
        {"device failure", [](modbusSim& s) { s.failNext(fault::exception(4)); }, 0, 1, EMBXSFAIL},
        {"busy", [](modbusSim& s) { s.failNext(fault::exception(6)); }, 0, 1, EMBXSBUSY},
        {"gateway target", [](modbusSim& s) { s.failNext(fault::exception(11)); }, 0, 1, EMBXGTAR},
    };
    libmodbusClient client(sim.port());
    ASSERT_TRUE(client.connected());
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(sim);
        int err = 0;
        EXPECT_TRUE(client.read(3, c.address, c.count, err).empty());
        EXPECT_EQ(err, c.err) << modbus_strerror(err);
    }
    // Writing one register is function 6, which the simulator doesn't serve, so it answers
    // exception 1 and libmodbus turns that into EMBXILFUN.
    EXPECT_EQ(modbus_write_register(client.get(), 0, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
}

TEST(libmodbusServerTest, ServesLibmodbusClientsAtOnce) {
    libmodbusServer server(100);
    server.setHolding(0, {11, 22});
    server.setInput(5, {33});
    result<> started = server.start();
    ASSERT_TRUE(started) << started.error().message();

    // Both clients are connected before either one reads, so the server has to hold two
    // connections and answer on each.
    libmodbusClient first(server.port());
    libmodbusClient second(server.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    int err = 0;
    EXPECT_EQ(first.read(3, 0, 2, err), (words{11, 22}));
    EXPECT_EQ(second.read(4, 5, 1, err), (words{33}));
    // Two registers from 99 would reach register 100, one past the 100 the server was made with,
    // so the read is refused.
    EXPECT_TRUE(first.read(3, 99, 2, err).empty());
    EXPECT_EQ(err, EMBXILADD);
    // Changed while the server runs: a client that connected earlier must read the new value.
    server.setHolding(1, {44});
    EXPECT_EQ(second.read(3, 1, 1, err), (words{44}));
    server.stop();
}

// Both peers hold the same registers; the same requests must get the same bytes.
TEST(simConformanceTest, SimulatorRepliesLikeLibmodbus) {
    modbusSim sim;
    libmodbusServer reference;
    // The high and low bytes of these values differ, so a swapped byte order would show in the
    // replies.
    sim.setHolding(0, {0x0102, 0xA0B0, 7});
    reference.setHolding(0, {0x0102, 0xA0B0, 7});
    sim.setInput(5, {0xFFFE});
    reference.setInput(5, {0xFFFE});
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(reference.start());
    rawClient toSim, toReference;
    ASSERT_TRUE(toSim.connect(sim.port()));
    ASSERT_TRUE(toReference.connect(reference.port()));

    // Besides plain reads these cover the edges: the highest transaction id with unit 0, then
    // counts 0 and 126 on either side of the allowed 1 to 125. They are sent as raw bytes, so no
    // client library can refuse them first.
    const bytes requests[] = {
        readRequest(1, 0x11, 3, 0, 3),
        readRequest(2, 0x11, 4, 5, 1),
        readRequest(0xFFFF, 0, 3, 1, 1),
        readRequest(4, 0x11, 3, 0, 0),
        readRequest(5, 0x11, 4, 0, 126),
        frame(6, 0x11, bytes{0x41}),  // a function neither knows
    };
    for (const bytes& request : requests) {
        // The reference answers first and its whole frame, header included, is what the simulator
        // must match. The transaction id differs in each request, so the failure text tells which
        // one it was.
        result<bytes> expected = toReference.exchange(request);
        ASSERT_TRUE(expected) << expected.error().message();
        result<bytes> got = toSim.exchange(request);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *expected) << "request tx " << getWord(request, 0);
    }
}

}  // namespace
}  // namespace kelvarn::test
