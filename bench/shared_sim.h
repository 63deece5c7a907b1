// One simulated indicator for every benchmark of the run, on loopback.
#pragma once

#include <cstdlib>

#include "modbus_sim.h"

namespace kelvarn::bench {

inline test::modbusSim& sharedSim() {
    static test::modbusSim* sim = [] {
        auto* s = new test::modbusSim();
        if (!s->start()) std::abort();
        s->setHolding(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        return s;
    }();
    return *sim;
}

}  // namespace kelvarn::bench
