// A name server that never answers, for tests of what a host name costs
// while the network's name server is away.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvarn::e2e {

// A name server in this test's namespace that takes every question and never
// answers: a UDP socket on 127.0.0.1:53, and a resolv.conf naming it that a
// program started through `inMountNamespace` sees as /etc/resolv.conf.
class silentNameServer {
public:
    explicit silentNameServer(const std::filesystem::path& folder)
        : conf_((folder / "resolv.conf").string()) {
        std::FILE* f = std::fopen(conf_.c_str(), "w");
        if (f) {
            std::fputs("nameserver 127.0.0.1\n", f);
            std::fclose(f);
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = f && socket_ >= 0 &&
                 ::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~silentNameServer() {
        if (socket_ >= 0) ::close(socket_);
    }
    bool ready() const { return bound_; }
    // The command line that runs argv in a mount namespace of its own.
    std::vector<std::string> inMountNamespace(const std::vector<std::string>& argv) const {
        std::vector<std::string> line{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                      "/bin/sh", "-c",
                                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                      conf_};
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }

private:
    std::string conf_;
    int socket_ = -1;
    bool bound_ = false;
};

}  // namespace kelvarn::e2e
