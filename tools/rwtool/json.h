// SPDX-License-Identifier: BSD-3-Clause
// One JSON object a line, for programs that read rwtool's results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rwtool {

// Keys in the order they were added, so that a line reads as the text does.
class JsonObject {
public:
    JsonObject() = default;
    // An object built elsewhere (a frame of the line, as decode writes it).
    explicit JsonObject(nlohmann::ordered_json value) : value_(std::move(value)) {}
    JsonObject &add(const std::string &key, const std::string &value);
    JsonObject &add(const std::string &key, const char *value);
    JsonObject &add(const std::string &key, int64_t value);
    JsonObject &add(const std::string &key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject &add(const std::string &key, uint32_t value) { return add(key, static_cast<int64_t>(value)); }
    // Milliseconds and the like, to three decimals; null when not finite.
    JsonObject &add(const std::string &key, double value);
    JsonObject &add(const std::string &key, bool value);
    JsonObject &add(const std::string &key, const std::vector<std::string> &values);
    JsonObject &add(const std::string &key, const JsonObject &value);
    JsonObject &add(const std::string &key, const std::vector<JsonObject> &values);
    std::string str() const;
    bool empty() const { return value_.empty(); }

private:
    nlohmann::ordered_json value_ = nlohmann::ordered_json::object();
};

}  // namespace rwtool
