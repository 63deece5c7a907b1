// Winsock for the Windows twins of the socket code: started once for the
// whole process, on first use.
#pragma once

namespace kelvarn {

void startWinsock();

}  // namespace kelvarn
