// SPDX-License-Identifier: BSD-3-Clause
#include "atr_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "decode/card_decode.h"
#include "decode/historical.h"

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

// Every entry the lists give the ATR, the first list's first; each name once.
std::vector<decode::CardEntry> cardEntries(const decode::Bytes &atr, const std::vector<std::string> &lists)
{
    std::vector<decode::CardEntry> entries;
    for (const std::string &list : lists) {
        for (decode::CardEntry &e : decode::cardEntries(atr, list)) {
            if (std::none_of(entries.begin(), entries.end(),
                             [&e](const decode::CardEntry &seen) { return seen.name == e.name; })) {
                entries.push_back(std::move(e));
            }
        }
    }
    return entries;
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

std::string atrText(const decode::Bytes &atr, const std::vector<std::string> &lists, bool verbose, JsonObject &o)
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
    std::vector<JsonObject> historicalFields;
    for (const decode::HistoricalItem &item : decode::decodeHistorical(d.historical)) {
        text += kIndent + std::string("  ") + decode::hex(item.bytes) + "  " + item.meaning + "\n";
        JsonObject field;
        field.add("bytes", plainHex(item.bytes.data(), item.bytes.size())).add("meaning", item.meaning);
        historicalFields.push_back(field);
    }
    for (const std::string &p : d.problems) {
        text += kIndent + std::string("problem: ") + p + "\n";
    }
    std::vector<std::string> names;
    std::vector<std::string> more;
    for (const decode::CardEntry &e : cardEntries(atr, lists)) {
        names.push_back(e.name);
        text += kIndent + std::string("card: ") + escaped(e.name) + "\n";
        for (const std::string &m : e.more) {
            more.push_back(m);
            if (verbose) {
                text += kIndent + std::string("      ") + escaped(m) + "\n";
            }
        }
    }
    o.add("atr", plainHex(atr.data(), atr.size())).add("atr_fields", fields);
    o.add("historical", plainHex(d.historical.data(), d.historical.size())).add("historical_text", historicalText);
    o.add("historical_fields", historicalFields).add("card_details", more);
    o.add("tck", !d.tckPresent ? "absent" : d.tckCorrect ? "correct" : "wrong");
    o.add("atr_problems", d.problems).add("card_names", names);
    return text;
}

}  // namespace rwtool
