// One JSON object a line, for programs that read rwtool's results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rwtool {

// A string as a JSON string literal, quotes included; control bytes escaped.
std::string jsonString(const std::string &text);

class JsonObject {
public:
    JsonObject &add(const std::string &key, const std::string &value);
    JsonObject &add(const std::string &key, const char *value);
    JsonObject &add(const std::string &key, int64_t value);
    JsonObject &add(const std::string &key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject &add(const std::string &key, uint32_t value) { return add(key, static_cast<int64_t>(value)); }
    JsonObject &add(const std::string &key, double value);
    JsonObject &add(const std::string &key, bool value);
    JsonObject &add(const std::string &key, const std::vector<std::string> &values);
    JsonObject &add(const std::string &key, const JsonObject &value);
    JsonObject &add(const std::string &key, const std::vector<JsonObject> &values);
    std::string str() const { return "{" + body_ + "}"; }
    bool empty() const { return body_.empty(); }

private:
    JsonObject &raw(const std::string &key, const std::string &json);
    std::string body_;
};

}  // namespace rwtool
