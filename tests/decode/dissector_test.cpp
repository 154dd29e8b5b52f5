// SPDX-License-Identifier: BSD-3-Clause
// The Wireshark dissector shipped with the tools names the reader's commands
// from a table of its own (Lua cannot read the C++ one): it must hold every
// row of the reader's command table, with the same name, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "decode/reader_codes.h"

namespace {

std::string dissectorCommands()
{
    std::ifstream in(std::string(RW_SOURCE_DIR) + "/tools/sniff/rwline.lua");
    EXPECT_TRUE(in.good()) << "cannot read tools/sniff/rwline.lua";
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t start = all.find("local commands = {");
    const size_t end = start == std::string::npos ? start : all.find("\n}", start);
    EXPECT_NE(end, std::string::npos) << "no table 'local commands = { ... }' in rwline.lua";
    return end == std::string::npos ? std::string() : all.substr(start, end - start);
}

TEST(Dissector, NamesEveryReaderCommandAsTheTableDoes)
{
    const std::string table = dissectorCommands();
    for (const decode::ReaderCommand &row : decode::kReaderCommands) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "[0x%02X] = \"%s\"", row.code, row.name);
        EXPECT_NE(table.find(entry), std::string::npos) << "rwline.lua's commands lack " << entry;
    }
    const std::regex entry(R"(\[0x[0-9A-Fa-f]{2}\]\s*=)");
    const auto entries = std::distance(std::sregex_iterator(table.begin(), table.end(), entry), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(entries), std::size(decode::kReaderCommands))
        << "rwline.lua names commands the reader's table does not have";
}

}  // namespace
