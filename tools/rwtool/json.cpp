// SPDX-License-Identifier: BSD-3-Clause
#include "json.h"

#include <cmath>

namespace rwtool {

namespace {

// Bytes that are no UTF-8 (a card's historical bytes, a reader's text) become
// U+FFFD rather than ending the output.
std::string dump(const nlohmann::ordered_json &value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string JsonObject::str() const { return dump(value_); }

JsonObject &JsonObject::add(const std::string &key, const std::string &value)
{
    // A key added twice keeps its first place and takes the new value.
    value_[key] = value;
    return *this;
}

// Without this overload a string literal would go to the bool one, since a pointer converts to
// bool before it converts to std::string.
JsonObject &JsonObject::add(const std::string &key, const char *value) { return add(key, std::string(value)); }

JsonObject &JsonObject::add(const std::string &key, int64_t value)
{
    value_[key] = value;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, bool value)
{
    value_[key] = value;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, double value)
{
    if (std::isfinite(value)) {
        // 12.34567 becomes 12346 / 1000, so 12.346.
        value_[key] = std::round(value * 1000.0) / 1000.0;
    } else {
        value_[key] = nullptr;
    }
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const std::vector<std::string> &values)
{
    value_[key] = values;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const JsonObject &value)
{
    value_[key] = value.value_;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const std::vector<JsonObject> &values)
{
    // Made an array explicitly so that an empty list prints as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const JsonObject &v : values) {
        list.push_back(v.value_);
    }
    value_[key] = std::move(list);
    return *this;
}

}  // namespace rwtool
