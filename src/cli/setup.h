// Pairing the PC and installing the service in one go, as the install
// command does it.
#pragma once

#include <string>

#include "base/errors.h"

namespace kelvarn {

// Asks for the pairing code once when none is given (an empty answer is
// the error "no pairing code given"), pairs, and installs the service; the
// PC stays paired when the install fails.
result<> setup(std::string code);

}  // namespace kelvarn
