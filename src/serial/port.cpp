/*
 * Chooses the ports to list and the way a session's port is opened. A list in the environment
 * replaces the system's own. Sessions open through a shared, replaceable function, which by
 * default goes through openSerial's name checks and moves the port to the heap as a serialStream.
 */
#include "serial/port.h"

#include <mutex>

#include "base/text.h"
#include "platform/process.h"
#include "serial/port_rules.h"

namespace kelvarn {

namespace {

result<std::unique_ptr<serialStream>> openRealPort(const std::string& name,
                                                    const serialSpec& spec,
                                                    const context& cancel) {
    auto port = openSerial(name, spec, cancel);
    if (!port) return fail(std::move(port.error()));
    return std::make_unique<serialPort>(std::move(*port));
}

std::mutex openerMu;
// Call with openerMu held: the reference leads to the shared opener itself.
serialOpenerFn& currentOpener() {
    static serialOpenerFn opener = openRealPort;
    return opener;
}

}  // namespace

std::vector<serialPortInfo> namedSerialPorts(std::string_view setting) {
    std::vector<serialPortInfo> ports;
    // Only the whole setting counts: "none,COM3" lists two ports, one of them named none.
    if (trimSpace(setting) == "none") return ports;
    while (!setting.empty()) {
        size_t comma = setting.find(',');
        std::string name = trimSpace(setting.substr(0, comma));
        if (!name.empty()) ports.push_back({name, converterDescription(name)});
        // npos + 1 wraps to 0, so without this break the last name would be added for ever.
        if (comma == std::string_view::npos) break;
        setting.remove_prefix(comma + 1);
    }
    return ports;
}

std::vector<serialPortInfo> listSerialPorts() {
    if (auto named = platform::env(serialPortsSetting)) return namedSerialPorts(*named);
    return systemSerialPorts();
}

result<serialPort> openSerial(const std::string& name, const serialSpec& spec,
                              const context& cancel) {
    if (name.empty()) return fail(noPortChosenMessage);
    // The system would stop at a NUL and open another name than the one shown.
    if (name.find('\0') != std::string::npos) return fail(notAPortMessage);
    return serialPort::open(serialDevicePath(name), spec, cancel);
}

result<std::unique_ptr<serialStream>> openThroughSerialOpener(const std::string& name,
                                                               const serialSpec& spec,
                                                               const context& cancel) {
    serialOpenerFn opener;
    {
        // Copied under the lock but called outside it, so a slow open holds up neither other opens
        // nor a replacement.
        std::lock_guard lock(openerMu);
        opener = currentOpener();
    }
    return opener(name, spec, cancel);
}

serialOpenerFn replaceSerialOpener(serialOpenerFn opener) {
    std::lock_guard lock(openerMu);
    // The parameter now holds the previous opener; opens already under way keep their own copy.
    std::swap(currentOpener(), opener);
    return opener;
}

}  // namespace kelvarn
