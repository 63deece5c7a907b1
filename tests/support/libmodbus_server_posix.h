// Real libmodbus servers, TCP on loopback and RTU on a serial port, so that
// our clients can be tried against a Modbus peer this project didn't
// write. Linux only.
#pragma once

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace kelvarn::test {

// One thread polls a wake-up pipe, the listener and the clients, and libmodbus answers each
// request out of the mapping. start() opens everything before the thread exists and stop() joins
// it before release(), so descriptors and context are never in use by both sides at once. Only the
// mapping is shared while serving, under mu_. The register values belong to the object and survive
// a stop() and a new start().
class libmodbusServer {
public:
    // Holding and input registers 0 to registers - 1, all 0 at first;
    // libmodbus answers reads beyond them with exception 2.
    explicit libmodbusServer(int registers = 1000)
        : registers_(registers), mapping_(modbus_mapping_new(0, 0, registers, registers)) {}
    ~libmodbusServer() {
        stop();
        if (mapping_) modbus_mapping_free(mapping_);
    }
    libmodbusServer(const libmodbusServer&) = delete;
    libmodbusServer& operator=(const libmodbusServer&) = delete;

    // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
    result<> start() {
        // A second start() while serving succeeds and changes nothing.
        if (thread_.joinable()) return {};
        if (result<> ready = open(); !ready) {
            // open() may have failed halfway; release() closes just what was opened, as the rest
            // is still -1 or null.
            release();
            return ready;
        }
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::exception& e) {
            release();
            return fail(std::string("libmodbus server: no thread: ") + e.what());
        }
        return {};
    }

    // Closes the listener and every connection.
    void stop() {
        if (thread_.joinable()) {
            char wake = 1;
            // serve() sleeps in poll without a timeout, and this byte is what wakes it. Only an
            // interrupted write is tried again.
            while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {}
            thread_.join();
        }
        release();
    }

    // 0 until a start() has succeeded in opening the listener; the last port stays readable after
    // stop().
    std::uint16_t port() const { return port_; }

    // Fills consecutive registers: setHolding(10, {1, 2}) puts 1 in register 10 and 2 in register
    // 11.
    void setHolding(std::uint16_t address, std::initializer_list<std::uint16_t> values) {
        store(&modbus_mapping_t::tab_registers, address, values);
    }
    void setInput(std::uint16_t address, std::initializer_list<std::uint16_t> values) {
        store(&modbus_mapping_t::tab_input_registers, address, values);
    }

private:
    result<> open() {
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        // A mapping the constructor couldn't allocate is reported here, where there is a result to
        // return.
        if (!ctx_ || !mapping_) return fail("libmodbus server: out of memory");
        listen_ = modbus_tcp_listen(ctx_, 16);
        if (listen_ < 0) return failErrno("can't listen");
        // Port 0 let the kernel choose, so the socket itself has to be asked which port it got.
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &size) < 0)
            return failErrno("can't tell the port");
        port_ = ntohs(bound.sin_port);
        if (::pipe(wake_) < 0) return failErrno("no wake-up pipe");
        return {};
    }

    static std::unexpected<error> failErrno(const char* what) {
        return fail(std::string("libmodbus server: ") + what + ": " + modbus_strerror(errno));
    }

    // The member pointer picks the table, so holding and input registers share this code. Values
    // past the last register are dropped: with 1000 registers, two values at 999 store only the
    // first.
    void store(std::uint16_t* modbus_mapping_t::*table, std::uint16_t address,
               std::initializer_list<std::uint16_t> values) {
        std::lock_guard lock(mu_);
        if (!mapping_) return;
        // An int, because a 16-bit counter would wrap from 65535 to 0 and overwrite the first
        // registers.
        int at = address;
        for (std::uint16_t v : values)
            if (at < registers_) (mapping_->*table)[at++] = v;
    }

    void serve() {
        std::vector<int> clients;
        for (;;) {
            // Rebuilt on every pass: entry 0 is the wake-up pipe, entry 1 the listener, and the
            // clients start at 2.
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (int c : clients) watched.push_back({c, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[0].revents) break;
            if (watched[1].revents & POLLIN) {
                int c = ::accept(listen_, nullptr, nullptr);
                // The new client isn't in watched yet; its first request is seen by the next poll.
                if (c >= 0) clients.push_back(c);
            }
            for (std::size_t i = 2; i < watched.size(); ++i)
                if (watched[i].revents && !answer(watched[i].fd)) {
                    ::close(watched[i].fd);
                    // Removes from clients, not from watched, so the loop over watched stays
                    // valid.
                    std::erase(clients, watched[i].fd);
                }
        }
        for (int c : clients) ::close(c);
    }

    // One request on a readable connection; false once it is closed or broken.
    bool answer(int client) {
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        // All clients share one context, so its socket is switched before each request.
        modbus_set_socket(ctx_, client);
        int length = modbus_receive(ctx_, query);
        if (length < 0) return false;
        // A length of 0 means libmodbus chose to ignore the request; the connection stays open
        // without a reply.
        if (length > 0) {
            std::lock_guard lock(mu_);
            modbus_reply(ctx_, query, length, mapping_);
        }
        return true;
    }

    void release() {
        if (listen_ >= 0) ::close(listen_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
        if (ctx_) {
            // The context may still name the last client, whose descriptor serve() has closed, so
            // it is detached before it is freed.
            modbus_set_socket(ctx_, -1);
            modbus_free(ctx_);
        }
        // The reset makes a second release() harmless, as when the destructor follows an explicit
        // stop().
        listen_ = -1;
        wake_[0] = wake_[1] = -1;
        ctx_ = nullptr;
    }

    int registers_;
    modbus_mapping_t* mapping_;
    std::uint16_t port_ = 0;
    modbus_t* ctx_ = nullptr;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mu_;  // the mapping, between the test and the server thread
    std::thread thread_;
};

// A real libmodbus RTU server on a serial port (the far end of a ptyLink),
// answering one unit as an indicator on a line does. Linux only.
class libmodbusRtuServer {
public:
    explicit libmodbusRtuServer(int registers = 1000)
        : registers_(registers), mapping_(modbus_mapping_new(0, 0, registers, registers)) {}
    ~libmodbusRtuServer() {
        stop();
        if (mapping_) modbus_mapping_free(mapping_);
    }
    libmodbusRtuServer(const libmodbusRtuServer&) = delete;
    libmodbusRtuServer& operator=(const libmodbusRtuServer&) = delete;

    // Opens `device` with the line settings and serves `unit` on a thread
    // of its own.
    result<> start(const std::string& device, int unit, int baud = 9600, char parity = 'N',
                   int stopBits = 1) {
        ctx_ = modbus_new_rtu(device.c_str(), baud, parity, 8, stopBits);
        if (!ctx_ || !mapping_) return fail("libmodbus RTU server: out of memory");
        modbus_set_slave(ctx_, unit);
        if (modbus_connect(ctx_) != 0)
            return fail(std::string("libmodbus RTU server: can't open ") + device + ": " +
                        modbus_strerror(errno));
        // A short wait for each request, so that a stop is seen.
        modbus_set_indication_timeout(ctx_, 0, 50'000);
        thread_ = std::thread([this] { serve(); });
        return {};
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
            ctx_ = nullptr;
        }
    }

    void setHolding(std::uint16_t address, std::span<const std::uint16_t> values) {
        store(&modbus_mapping_t::tab_registers, address, values);
    }
    void setInput(std::uint16_t address, std::span<const std::uint16_t> values) {
        store(&modbus_mapping_t::tab_input_registers, address, values);
    }

private:
    void store(std::uint16_t* modbus_mapping_t::*table, std::uint16_t address,
               std::span<const std::uint16_t> values) {
        std::lock_guard lock(mu_);
        int at = address;
        for (std::uint16_t v : values)
            if (at < registers_) (mapping_->*table)[at++] = v;
    }
    void serve() {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            int length = modbus_receive(ctx_, query);
            if (length <= 0) continue;  // a wait that ended, or a frame for another unit
            std::lock_guard lock(mu_);
            modbus_reply(ctx_, query, length, mapping_);
        }
    }

    int registers_;
    modbus_mapping_t* mapping_;
    modbus_t* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::thread thread_;
};

}  // namespace kelvarn::test
