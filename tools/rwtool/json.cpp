#include "json.h"

#include <cmath>
#include <cstdio>

namespace rwtool {

namespace {

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
size_t utf8Length(const std::string &text, size_t i)
{
    const auto u = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    uint32_t value = 0;
    if (u >= 0xC2 && u <= 0xDF) {
        n = 2, value = u & 0x1F;
    } else if (u >= 0xE0 && u <= 0xEF) {
        n = 3, value = u & 0x0F;
    } else if (u >= 0xF0 && u <= 0xF4) {
        n = 4, value = u & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (c & 0x3F);
    }
    const bool overlong = (n == 3 && value < 0x800) || (n == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    return overlong || surrogate || value > 0x10FFFF ? 0 : n;
}

}  // namespace

std::string jsonString(const std::string &text)
{
    std::string s = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (u >= 0x20 && u < 0x7F) {
            s += c;
        } else if (const size_t n = u >= 0x80 ? utf8Length(text, i) : 0) {
            s.append(text, i, n);
            i += n - 1;
        } else {
            // Control bytes, and bytes that are no UTF-8, as the code points of their values.
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", u);
            s += e;
        }
    }
    return s + "\"";
}

JsonObject &JsonObject::raw(const std::string &key, const std::string &json)
{
    if (!body_.empty()) {
        body_ += ',';
    }
    body_ += jsonString(key) + ":" + json;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const std::string &value) { return raw(key, jsonString(value)); }
JsonObject &JsonObject::add(const std::string &key, const char *value) { return raw(key, jsonString(value)); }
JsonObject &JsonObject::add(const std::string &key, int64_t value) { return raw(key, std::to_string(value)); }
JsonObject &JsonObject::add(const std::string &key, bool value) { return raw(key, value ? "true" : "false"); }

JsonObject &JsonObject::add(const std::string &key, double value)
{
    if (!std::isfinite(value)) {
        return raw(key, "null");
    }
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", value);
    return raw(key, s);
}

JsonObject &JsonObject::add(const std::string &key, const std::vector<std::string> &values)
{
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        s += (i ? "," : "") + jsonString(values[i]);
    }
    return raw(key, s + "]");
}

JsonObject &JsonObject::add(const std::string &key, const JsonObject &value) { return raw(key, value.str()); }

JsonObject &JsonObject::add(const std::string &key, const std::vector<JsonObject> &values)
{
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        s += (i ? "," : "") + values[i].str();
    }
    return raw(key, s + "]");
}

}  // namespace rwtool
