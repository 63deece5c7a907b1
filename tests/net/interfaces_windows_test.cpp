/*
 * Reads the machine's real adapters through listAdapters and checks, whatever it finds, that each
 * address is 4 or 16 bytes long with a prefix that fits that length.
 */
#include "net/interfaces.h"

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

TEST(ListAdapters, EveryAddressComesWithAPrefixOfItsFamily) {
    auto adapters = listAdapters();
    ASSERT_TRUE(adapters) << adapters.error().message();
    for (const adapter& a : *adapters) {
        SCOPED_TRACE(a.Name);
        for (const ifAddress& address : a.Addresses) {
            ASSERT_TRUE(address.IP.size() == 4 || address.IP.size() == 16) << address.IP.size();
            // Must stop the test here, as the next lines dereference it.
            ASSERT_TRUE(address.Prefix);
            EXPECT_GE(*address.Prefix, 0);
            EXPECT_LE(*address.Prefix, address.IP.size() == 4 ? 32 : 128);
        }
    }
}

}  // namespace
}  // namespace kelvarn
