// A stand-in systemctl in a folder of the test's own, so that no test ever
// asks the machine's systemd: each call is one line of its arguments
// joined by "|"; "show" answers with the state it was given, "stop" and
// "start" change it; a subcommand it is told to refuse fails the way
// systemctl does, with a line on standard error. Linux only.
#pragma once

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
    void refuse(const std::string& subcommand) const;

private:
    std::filesystem::path folder_;
};

}  // namespace kelvarn::test
