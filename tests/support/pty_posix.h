// A kernel pty standing in for a weighing indicator's end of a serial line:
// the test holds the master, the agent opens the slave's path.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace kelvarn::test {

class ptyPair {
public:
    // A raw line (no echo, no translation), so bytes sent before the agent
    // opens the slave arrive unchanged.
    ptyPair();
    ~ptyPair();
    ptyPair(const ptyPair&) = delete;
    ptyPair& operator=(const ptyPair&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& slave() const { return slave_; }
    // The indicator's end, for a peer that reads and writes it itself.
    int master() const { return master_; }
    // Every byte, within about 1 s; false when the line won't take them.
    bool send(std::string_view bytes);
    // What arrived from the agent's side within the time (then until a
    // 50 ms pause).
    std::string receive(std::chrono::milliseconds within);
    // The indicator goes away: the agent's side hangs up.
    void closeMaster();

private:
    int master_ = -1;
    std::string slave_;
};

// Sends one line again and again at a steady pace on a task of its own
// until destroyed, as an indicator in continuous output does.
class streamingIndicator {
public:
    streamingIndicator(ptyPair& pty, std::string line, std::chrono::milliseconds every);
    ~streamingIndicator();

private:
    std::atomic<bool> stop_{false};
    std::thread task_;
};

}  // namespace kelvarn::test
