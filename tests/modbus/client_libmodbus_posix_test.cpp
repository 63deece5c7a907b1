// Our Modbus client against a server this project didn't write.
#include <gtest/gtest.h>

#include "modbus/client.h"
#include "support/libmodbus_server_posix.h"

namespace kelvarn {
namespace {

TEST(ModbusInterop, ReadsAnIndependentServer) {
    test::libmodbusServer server;
    ASSERT_TRUE(server.start());
    server.setHolding(10, {1, 65535, 32768});
    server.setInput(0, {42, 43});
    auto conn = newModbus("127.0.0.1", server.port(), 1);

    auto holding = conn->readRegisters(3, 10, 3);
    ASSERT_TRUE(holding) << holding.error().message();
    EXPECT_EQ(*holding, (std::vector<std::uint16_t>{1, 65535, 32768}));
    auto input = conn->readRegisters(4, 0, 2);
    ASSERT_TRUE(input) << input.error().message();
    EXPECT_EQ(*input, (std::vector<std::uint16_t>{42, 43}));
    auto most = conn->readRegisters(3, 0, 125);
    ASSERT_TRUE(most) << most.error().message();

    // Past the end of its table the server answers exception 2, and the
    // connection stays usable.
    auto beyond = conn->readRegisters(3, 990, 20);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(),
              "Modbus exception 2: illegal data address (check the register number)");
    EXPECT_TRUE(conn->readRegisters(3, 10, 1));
}

}  // namespace
}  // namespace kelvarn
