// One connection to the system's service manager, as the service operations
// use it: the registration of the agent's service, its state, starting and
// stopping it, and the installed program's file. Twins: service_posix.cpp
// (a systemd unit driven through systemctl), service_windows.cpp (the
// service control manager).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/errors.h"

namespace kelvarn::service {

// How the commands name the system's service manager in their messages.
extern const char* const managerName;

class serviceManager {
public:
    // Connects to the service manager with full access: without
    // administrator rights this fails on Windows.
    static result<serviceManager> connect();
    // Connects only to read the service's state, which any user may.
    static result<serviceManager> connectToRead();
    ~serviceManager();
    serviceManager(serviceManager&&) noexcept;
    serviceManager& operator=(serviceManager&&) noexcept;

    // Opens the agent's service; the system's error when there is none.
    result<> open();
    // Closes the service opened last (the manager stays connected).
    void closeService();
    // Whether a registration can run `program` with the settings in force:
    // checked before anything is installed.
    static result<> checkRegistration(const std::string& program);
    // Registers the service to run `program` with the word "service", and
    // leaves it open. A registration that can't be made whole is undone.
    result<> create(const std::string& program);
    // Restarts after a crash, as the registration asks; failures are ignored.
    void setFailureActions();
    // Asks the open service to stop and waits, at most `bound` in all, for
    // it to stop and for its process to end (the manager reports a service
    // stopped before its process has let go of the program); reports nothing.
    void stopAndWait(std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Starts the open service; the system's error, unchanged.
    result<> start();
    // Whether a failed start only found the service running already.
    static bool alreadyRunning(const error& startFailure);
    // Takes the open service's registration away.
    result<> remove();
    // The open service's state: "stopped", "starting", "stopping",
    // "running" or "unknown".
    result<std::string> state();

private:
    struct handles;
    explicit serviceManager(std::unique_ptr<handles> h);
    std::unique_ptr<handles> h_;
};

// The program's bytes copied from source into path (created, or emptied
// when it is there), with the rights an installed program needs.
result<> writeProgramCopy(const std::string& source, const std::string& path);
// Whether both paths name the same existing file (links, other spellings
// and letter case as the file system sees them).
bool sameFile(const std::string& a, const std::string& b);
// Creates the install folder and its missing parents, readable by everyone
// and changeable by administrators only (rights the system passes on on
// Windows, 0755 on Linux).
result<> makeInstallFolder(const std::string& path);

}  // namespace kelvarn::service
