#include "service/control.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cloud/pairing.h"
#include "base/product.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "service/manager.h"

namespace kelvarn {

using service::serviceManager;

std::string installedProgram() { return joinPath(installDir(), platform::executableName); }

result<> copyFile(const std::string& source, const std::string& destination) {
    std::string fresh = destination + ".new";
    // Moved over the old program in one step: the service is never left
    // without one, and a failed move leaves the old one where it was. A copy
    // cut short (a full disk) is taken away again.
    auto copied = service::writeProgramCopy(source, fresh);
    if (copied) copied = platform::replaceFile(fresh, destination);
    if (!copied) platform::removeFile(fresh);
    return copied;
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

// Windows may hold on to a program a moment after its process has ended.
constexpr int copyAttempts = 4;
constexpr auto betweenAttempts = std::chrono::milliseconds(500);

result<> copyWithRetries(const std::string& source, const std::string& destination) {
    for (int attempt = 1;; ++attempt) {
        auto copied = copyFile(source, destination);
        if (copied || attempt == copyAttempts) return copied;
        std::this_thread::sleep_for(betweenAttempts);
    }
}

// An update that failed after the service was stopped: the program that
// was there runs again, and the message says so.
error restartTheOldProgram(serviceManager& manager, error failure) {
    auto restarted = manager.open();
    if (restarted) restarted = manager.start();
    // A service that never stopped within the bound is running it still.
    if (!restarted && serviceManager::alreadyRunning(restarted.error())) restarted = result<>();
    std::string message =
        restarted ? fmt::format("the update failed ({}); {} is running the version it had",
                                failure.message(), displayName)
                  : fmt::format("the update failed ({}), and {} couldn't be started again: {}",
                                failure.message(), displayName, restarted.error().message());
    return wrapAs(std::move(failure), std::move(message));
}

// Deletes a file or an empty folder, ignoring failures.
void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())),
        ignored);
}

}  // namespace

result<> checkServiceRegistration() { return serviceManager::checkRegistration(installedProgram()); }

result<> installService() {
    // The service runs the program there with the system's rights.
    if (auto trusted = checkInstallDir(); !trusted) return fail(std::move(trusted.error()));
    std::string running;
    auto installed = runningTheInstalledCopy(running);
    if (!installed) return fail(std::move(installed.error()));
    std::string folder = installDir();
    if (auto fits = checkServiceRegistration(); !fits) return fits;
    if (auto made = service::makeInstallFolder(folder); !made)
        return fail(wrap(std::move(made.error()), "making " + folder));
    // Before the service first starts, so that its first entry is filed under it.
    if (auto known = platform::registerSystemLogSource(); !known)
        return fail(wrap(std::move(known.error()), "registering the service with the system's log"));
    auto manager = serviceManager::connect();
    if (!manager)
        return fail(wrap(std::move(manager.error()), fmt::format("opening {}", service::managerName)));
    // An installed service lets go of its program before it is replaced.
    bool wasInstalled = bool(manager->open());
    if (wasInstalled) {
        manager->stopAndWait();
        manager->closeService();
    }
    if (!*installed) {
        if (auto copied = copyWithRetries(running, installedProgram()); !copied) {
            error failure = wrap(std::move(copied.error()), "copying the program to " + folder);
            if (!wasInstalled) return fail(std::move(failure));
            return fail(restartTheOldProgram(*manager, std::move(failure)));
        }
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
    platform::removeSystemLogSource();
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

namespace {

result<std::string> stateThrough(result<serviceManager> manager) {
    if (!manager) return fail(std::move(manager.error()));
    if (!manager->open()) return std::string("not installed");
    return manager->state();
}

}  // namespace

result<std::string> serviceState() { return stateThrough(serviceManager::connect()); }

result<std::string> serviceStateForAnyone() { return stateThrough(serviceManager::connectToRead()); }

}  // namespace kelvarn
