// A stand-in systemctl in a folder of the test's own, so that no test ever
// asks the machine's systemd: each call is one line of its arguments
// joined by "|"; "show" answers with the state and the main process it was
// given, "stop" and "start" change the state (a stop reports the unit
// inactive at once and sends SIGTERM to the main process, which may take
// longer to end); a subcommand it is told to refuse fails the way
// systemctl does, with a line on standard error. Linux only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarn::test {

class fakeSystemctl {
public:
    explicit fakeSystemctl(std::filesystem::path folder);
    std::string program() const { return (folder_ / "systemctl").string(); }
    std::vector<std::string> calls() const;
    void forgetCalls() const;
    void setState(const std::string& activeState) const;
    void setMainProcess(pid_t pid) const;
    void refuse(const std::string& subcommand) const;

private:
    std::filesystem::path folder_;
};

// What systemd makes of a unit file's [Service] lines, read by the rules of
// systemd.syntax(7) and systemd.exec(5) (quotes, C escapes, "%%" for "%"):
// the words of ExecStart, and the variables of its Environment= lines as
// "NAME=value". A line these rules refuse fails the running test.
struct unitCommand {
    std::vector<std::string> execStart;
    std::vector<std::string> environment;
};
unitCommand readUnitCommand(const std::string& unitText);

}  // namespace kelvarn::test
