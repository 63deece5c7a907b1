// A real libmodbus Modbus RTU server on a serial device (a pty's slave),
// one unit with holding and input registers, on a thread of its own.
// Linux only.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

namespace kelvarn::test {

class libmodbusRtuServer {
public:
    libmodbusRtuServer(const std::string& device, int baud, char parity, int unit)
        : ctx_(modbus_new_rtu(device.c_str(), baud, parity, 8, 1)),
          mapping_(modbus_mapping_new(0, 0, 100, 100)) {
        if (!ctx_ || !mapping_ || modbus_set_slave(ctx_, unit) != 0 || modbus_connect(ctx_) != 0) {
            error_ = modbus_strerror(errno);
            return;
        }
        modbus_set_indication_timeout(ctx_, 0, 100'000);
        thread_ = std::thread([this] { serve(); });
    }
    ~libmodbusRtuServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        if (mapping_) modbus_mapping_free(mapping_);
    }
    libmodbusRtuServer(const libmodbusRtuServer&) = delete;
    libmodbusRtuServer& operator=(const libmodbusRtuServer&) = delete;

    // "" once it serves, else libmodbus's reason.
    const std::string& error() const { return error_; }
    // Before the first request only.
    void setHolding(std::uint16_t address, std::initializer_list<std::uint16_t> words) {
        for (std::uint16_t w : words) mapping_->tab_registers[address++] = w;
    }

private:
    void serve() {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            int n = modbus_receive(ctx_, query);
            // Another unit's request, a time-out or a garbled frame: the next one.
            if (n > 0) modbus_reply(ctx_, query, n, mapping_);
        }
    }

    modbus_t* ctx_;
    modbus_mapping_t* mapping_;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelvarn::test
