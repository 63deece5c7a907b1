// The unix-domain sockets this process holds, by inode. A socket pair that a
// library keeps for itself shows as the same inodes call after call; one
// made for each call shows as new inodes every time, even when the
// descriptor numbers come back the same. Linux only.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kelvarn::test {

inline std::set<unsigned long> openUnixSockets() {
    // The namespace's unix sockets: "Num RefCount Protocol Flags Type St Inode Path".
    std::set<unsigned long> unixInodes;
    std::ifstream table("/proc/self/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skipped;
        unsigned long inode = 0;
        for (int i = 0; i < 6; ++i) fields >> skipped;
        if (fields >> inode) unixInodes.insert(inode);
    }
    std::set<unsigned long> held;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        unsigned long inode = std::stoul(target.substr(8));
        if (unixInodes.contains(inode)) held.insert(inode);
    }
    return held;
}

}  // namespace kelvarn::test
