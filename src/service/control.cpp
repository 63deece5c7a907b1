#include "service/control.h"

#include <filesystem>

#include <fmt/format.h>

#include "agent/pairing.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "service/manager.h"

namespace kelvarn {

using service::serviceManager;

std::string installedProgram() { return joinPath(installDir(), platform::executableName); }

result<> copyFile(const std::string& source, const std::string& destination) {
    std::string fresh = destination + ".new";
    if (auto copied = service::writeProgramCopy(source, fresh); !copied)
        return fail(std::move(copied.error()));
    // Moved over the old program in one step: the service is never left
    // without one, and a failed move leaves the old one where it was.
    return platform::replaceFile(fresh, destination);
}

namespace {

// The running program, unless it is the installed copy itself.
result<bool> runningTheInstalledCopy(std::string& running) {
    auto exe = platform::executablePath();
    if (!exe) return fail(std::move(exe.error()));
    running = *exe;
    return service::sameFile(running, installedProgram());
}

result<> registerAndStart(serviceManager& manager) {
    if (!manager.open()) {
        if (auto created = manager.create(installedProgram()); !created)
            return fail(wrap(std::move(created.error()), "creating the service"));
    }
    manager.setFailureActions();
    auto started = manager.start();
    if (!started && !serviceManager::alreadyRunning(started.error()))
        return fail(wrap(std::move(started.error()), "starting the service"));
    return {};
}

// Deletes a file or an empty folder, ignoring failures.
void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())),
        ignored);
}

}  // namespace

result<> installService() {
    // The service runs the program there with the system's rights.
    if (auto trusted = checkInstallDir(); !trusted) return fail(std::move(trusted.error()));
    std::string running;
    auto installed = runningTheInstalledCopy(running);
    if (!installed) return fail(std::move(installed.error()));
    std::string folder = installDir();
    if (auto made = service::makeInstallFolder(folder); !made)
        return fail(wrap(std::move(made.error()), "making " + folder));
    auto manager = serviceManager::connect();
    if (!manager)
        return fail(wrap(std::move(manager.error()), fmt::format("opening {}", service::managerName)));
    // An installed service lets go of its program before it is replaced.
    if (manager->open()) {
        manager->stopAndWait();
        manager->closeService();
    }
    if (!*installed) {
        if (auto copied = copyFile(running, installedProgram()); !copied)
            return fail(wrap(std::move(copied.error()), "copying the program to " + folder));
    }
    return registerAndStart(*manager);
}

result<> restartService() {
    auto manager = serviceManager::connect();
    if (!manager) return fail(std::move(manager.error()));
    if (auto opened = manager->open(); !opened) return fail(std::move(opened.error()));
    manager->stopAndWait();
    return manager->start();
}

result<> uninstallService() {
    auto manager = serviceManager::connect();
    if (!manager) return fail(std::move(manager.error()));
    if (manager->open()) {
        manager->stopAndWait();
        auto removed = manager->remove();
        manager->closeService();
        if (!removed) return fail(wrap(std::move(removed.error()), "removing the service"));
    }
    platform::removeFile(statePath());
    std::string running;
    auto installed = runningTheInstalledCopy(running);
    // The installed copy running the removal keeps its own file and folder.
    if (installed && !*installed) {
        platform::removeFile(installedProgram());
        removeQuietly(installDir());
    }
    return {};
}

result<std::string> serviceState() {
    auto manager = serviceManager::connect();
    if (!manager) return fail(std::move(manager.error()));
    if (!manager->open()) return std::string("not installed");
    return manager->state();
}

}  // namespace kelvarn
