// SPDX-License-Identifier: BSD-3-Clause
#include "atr_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "decode/card_decode.h"

namespace rwtool {
namespace {

using decode::escaped;
using decode::plainHex;

// The user's updated list of known ATRs, where the card-list tools keep it.
std::string userAtrList()
{
    const char *cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        return std::string(cache) + "/smartcard_list.txt";
    }
    const char *home = std::getenv("HOME");
    return home != nullptr && home[0] != '\0' ? std::string(home) + "/.cache/smartcard_list.txt" : std::string();
}

// Every name the lists give the ATR, the first list's first; each once.
std::vector<std::string> cardNames(const decode::Bytes &atr, const std::vector<std::string> &lists)
{
    std::vector<std::string> names;
    for (const std::string &list : lists) {
        for (std::string &n : decode::cardNames(atr, list)) {
            if (std::find(names.begin(), names.end(), n) == names.end()) {
                names.push_back(std::move(n));
            }
        }
    }
    return names;
}

}  // namespace

std::vector<std::string> atrLists(const Options &o)
{
    std::vector<std::string> lists;
    if (!o.atrList.empty()) {
        lists.push_back(o.atrList);
    }
    const std::string user = userAtrList();
    if (!user.empty()) {
        lists.push_back(user);
    }
    if (o.atrList.empty()) {
        lists.push_back(kSystemAtrList);
    }
    return lists;
}


// The ATR byte by byte, with the card's name when the list knows it.
std::string atrText(const decode::Bytes &atr, const std::vector<std::string> &lists, JsonObject &o)
{
    const decode::AtrBreakdown d = decode::decodeAtr(atr);
    std::string text;
    std::vector<JsonObject> fields;
    for (const decode::AtrField &f : d.fields) {
        char line[64];
        std::snprintf(line, sizeof line, "%-4s %02X  ", f.name.c_str(), f.value);
        text += kIndent + std::string(line) + f.meaning + "\n";
        JsonObject field;
        field.add("name", f.name).add("offset", static_cast<int64_t>(f.offset)).add("value", decode::hexByte(f.value));
        fields.push_back(field.add("meaning", f.meaning));
    }
    const std::string historicalText = decode::printable(d.historical);
    if (!d.historical.empty()) {
        text += kIndent + std::string("historical bytes ") + decode::hex(d.historical) + "  \"" + historicalText +
                "\"\n";
    }
    for (const std::string &p : d.problems) {
        text += kIndent + std::string("problem: ") + p + "\n";
    }
    const std::vector<std::string> names = cardNames(atr, lists);
    for (const std::string &n : names) {
        text += kIndent + std::string("card: ") + escaped(n) + "\n";
    }
    o.add("atr", plainHex(atr.data(), atr.size())).add("atr_fields", fields);
    o.add("historical", plainHex(d.historical.data(), d.historical.size())).add("historical_text", historicalText);
    o.add("tck", !d.tckPresent ? "absent" : d.tckCorrect ? "correct" : "wrong");
    o.add("atr_problems", d.problems).add("card_names", names);
    return text;
}

}  // namespace rwtool
