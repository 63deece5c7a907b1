// The journal through standard error: systemd takes each line the unit's
// program writes there, and the "<3>" or "<6>" in front marks it an error
// or a notice (sd-daemon's prefixes).
#include "platform/system_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/product.h"
#include "base/text.h"

namespace kelvarn::platform {

void tellSystemLog(std::string_view message, systemLogLevel level) {
    std::string_view prefix = level == systemLogLevel::error ? "<3>" : "<6>";
    std::string line = std::string(prefix) + std::string(serviceName) + ": " + printable(message) + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

// The journal files a unit's lines by the unit: there is no source to make.
result<> registerSystemLogSource() { return {}; }
void removeSystemLogSource() {}

}  // namespace kelvarn::platform
