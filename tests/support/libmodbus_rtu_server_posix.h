// A real libmodbus RTU server on a serial line the test made (a pty's
// slave), answering one unit, so that RTU readers meet a Modbus peer this
// project didn't write. Linux only.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

namespace kelvarn::test {

class libmodbusRtuServer {
public:
    // Holding and input registers 0-999, all 0 at first.
    libmodbusRtuServer(const std::string& line, int unit)
        : ctx_(modbus_new_rtu(line.c_str(), 19200, 'N', 8, 1)),
          mapping_(modbus_mapping_new(0, 0, 1000, 1000)) {
        if (!ctx_ || !mapping_ || modbus_set_slave(ctx_, unit) != 0 || modbus_connect(ctx_) != 0)
            return;
        // Looks at the stop flag between requests.
        modbus_set_indication_timeout(ctx_, 0, 100000);
        ok_ = true;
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

    bool ok() const { return ok_; }
    // A silent unit still takes its requests off the line, but never answers.
    void setSilent(bool silent) { silent_ = silent; }
    void setHolding(std::uint16_t address, std::initializer_list<std::uint16_t> values) {
        std::lock_guard lock(mu_);
        for (std::uint16_t v : values) mapping_->tab_registers[address++] = v;
    }

private:
    void serve() {
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            int length = modbus_receive(ctx_, query);
            if (length <= 0 || silent_) continue;
            std::lock_guard lock(mu_);
            modbus_reply(ctx_, query, length, mapping_);
        }
    }

    modbus_t* ctx_;
    modbus_mapping_t* mapping_;
    bool ok_ = false;
    std::atomic<bool> stop_{false}, silent_{false};
    std::mutex mu_;
    std::thread thread_;
};

}  // namespace kelvarn::test
