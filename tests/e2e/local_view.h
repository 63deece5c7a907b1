// The agent's local view read as a page reads it: GET /weights on
// 127.0.0.1:47100.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kelvarn::e2e {

// The weight that GET /weights serves for the scale, or nothing.
inline std::optional<double> servedWeight(httplib::Client& client, const std::string& scaleId) {
    auto res = client.Get("/weights");
    if (!res || res->status != 200) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
    if (!doc.is_object() || !doc["scales"].is_array()) return std::nullopt;
    for (const auto& s : doc["scales"])
        if (s.value("scale_id", "") == scaleId && s.contains("weight_kg"))
            return s["weight_kg"].get<double>();
    return std::nullopt;
}

// Polls /weights until it serves the weight; false when it didn't in time.
inline bool servesWeight(const std::string& scaleId, double kg, std::chrono::milliseconds within) {
    httplib::Client client("127.0.0.1", 47100);
    client.set_connection_timeout(1);
    client.set_read_timeout(1);
    auto deadline = std::chrono::steady_clock::now() + within;
    do {
        if (servedWeight(client, scaleId) == kg) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace kelvarn::e2e
