#include "support/rtu_indicators_posix.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "modbus/frame.h"
#include "modbus/rtu_frame.h"

namespace kelvarn::test {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

namespace {

std::string framed(std::uint8_t unit, const std::vector<std::uint8_t>& pdu) {
    std::vector<std::uint8_t> out(pdu.size() + 3);
    auto frame = putRtuFrame(out, unit, pdu);
    return std::string(frame.begin(), frame.end());
}

void writeAll(int fd, std::string_view bytes) {
    auto until = clock::now() + 1s;
    while (!bytes.empty() && clock::now() < until) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) bytes.remove_prefix(std::size_t(n));
        else ::usleep(1000);
    }
}

}  // namespace

rtuIndicators::rtuIndicators(int master) : master_(master), task_([this] { serve(); }) {}

rtuIndicators::~rtuIndicators() { stop(); }

void rtuIndicators::stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
}

void rtuIndicators::setRegisters(std::uint8_t unit, std::uint16_t address,
                                 std::vector<std::uint16_t> words) {
    std::lock_guard lock(mu_);
    auto& table = registers_[unit];
    for (std::uint16_t w : words) table[address++] = w;
}

void rtuIndicators::behave(std::uint8_t unit, rtuBehaviour how) {
    std::lock_guard lock(mu_);
    behaviour_[unit] = how;
}

std::vector<clock::time_point> rtuIndicators::requests(std::uint8_t unit) const {
    std::lock_guard lock(mu_);
    auto found = requests_.find(unit);
    return found == requests_.end() ? std::vector<clock::time_point>() : found->second;
}

// Requests are cut from the stream by their CRC: a byte that starts no good
// frame is dropped, as a unit that lost track of the line does.
void rtuIndicators::serve() {
    std::string in;
    while (!stop_) {
        int wait = 5;
        {
            std::lock_guard lock(mu_);
            auto now = clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->at > now) {
                    ++it;
                    continue;
                }
                writeAll(master_, it->bytes);
                it = pending_.erase(it);
            }
        }
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            ::usleep(5000);  // nobody holds the slave just now
            continue;
        }
        in.append(buf, std::size_t(n));
        while (in.size() >= rtuReadRequestSize) {
            auto* request = reinterpret_cast<const std::uint8_t*>(in.data());
            if (rtuCrc({request, rtuReadRequestSize}) != 0) {
                in.erase(0, 1);
                continue;
            }
            answer(request);
            in.erase(0, rtuReadRequestSize);
        }
    }
}

void rtuIndicators::answer(const std::uint8_t* request) {
    std::lock_guard lock(mu_);
    const std::uint8_t unit = request[0];
    if (!registers_.contains(unit)) return;
    requests_[unit].push_back(clock::now());
    rtuBehaviour how = behaviour_[unit];
    if (how.fault == rtuFault::silent) return;
    pending_.push_back({clock::now() + how.delay, replyTo(request, how)});
}

std::string rtuIndicators::replyTo(const std::uint8_t* request, rtuBehaviour how) const {
    const std::uint8_t unit = request[0], fn = request[1];
    const std::uint16_t start = be16(request + 2), count = be16(request + 4);
    if (how.fault == rtuFault::exception2) return framed(unit, {std::uint8_t(fn | 0x80), 2});
    const std::uint16_t words = how.fault == rtuFault::tooLong ? count + 1 : count;
    std::vector<std::uint8_t> pdu = {fn, std::uint8_t(2 * words)};
    const auto& table = registers_.at(unit);
    for (std::uint16_t i = 0; i < words; ++i) {
        auto found = table.find(std::uint16_t(start + i));
        std::uint16_t w = found == table.end() ? 0 : found->second;
        pdu.push_back(std::uint8_t(w >> 8));
        pdu.push_back(std::uint8_t(w));
    }
    std::string reply = framed(std::uint8_t(how.fault == rtuFault::wrongUnit ? unit + 1 : unit), pdu);
    switch (how.fault) {
    case rtuFault::badCrc: reply.back() ^= 0x01; break;
    case rtuFault::cutShort: reply.pop_back(); break;
    case rtuFault::trailing: reply += std::string("\x00\xff", 2); break;
    case rtuFault::echo:
        reply = std::string(reinterpret_cast<const char*>(request), rtuReadRequestSize) + reply;
        break;
    default: break;
    }
    return reply;
}

ptyLink::ptyLink()
    : relay_([this] {
          char buf[512];
          while (!stop_) {
              pollfd p[2] = {{a_.master(), POLLIN, 0}, {b_.master(), POLLIN, 0}};
              if (::poll(p, 2, 5) <= 0) continue;
              bool idle = true;
              for (int i = 0; i < 2; ++i) {
                  if (!(p[i].revents & POLLIN)) continue;
                  ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                  if (n <= 0) continue;
                  idle = false;
                  writeAll(p[1 - i].fd, {buf, std::size_t(n)});
              }
              // A master whose slave nobody holds reports a hang-up at once.
              if (idle) ::usleep(2000);
          }
      }) {}

ptyLink::~ptyLink() {
    stop_ = true;
    relay_.join();
}

}  // namespace kelvarn::test
