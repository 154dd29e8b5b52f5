// SPDX-License-Identifier: BSD-3-Clause
// The library's tables of names and texts against the headers that define
// the codes: every code the headers define has its row, under its own name
// and value, so that a new code cannot come without one.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "interface/query.h"
#include "rwdriver.h"
#include "status.h"

namespace {

std::string readSource(const std::string &relative)
{
    std::ifstream in(std::string(RW_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in.good()) << "cannot read " << relative;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every name and value the pattern's two groups find in the file.
std::map<std::string, int64_t> definitions(const std::string &relative, const std::regex &pattern)
{
    const std::string text = readSource(relative);
    std::map<std::string, int64_t> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        found[(*it)[1]] = std::stoll((*it)[2], nullptr, 0);
    }
    return found;
}

// The names of an enumeration in the file, with their values: given, or one
// more than the name before.
std::map<std::string, int64_t> enumerators(const std::string &relative, const std::string &enumName)
{
    const std::string text = readSource(relative);
    std::smatch body;
    const std::regex block("enum\\s+" + enumName + "\\s*:\\s*\\w+\\s*\\{([^}]*)\\}");
    EXPECT_TRUE(std::regex_search(text, body, block)) << enumName << " not found in " << relative;
    std::string entries = body[1];
    // Comments may hold any words; only the names count.
    entries = std::regex_replace(entries, std::regex("//[^\\n]*"), "");
    std::map<std::string, int64_t> found;
    int64_t next = 0;
    const std::regex entry(R"((\w+)\s*(?:=\s*(-?[0-9]+))?\s*,?)");
    for (auto it = std::sregex_iterator(entries.begin(), entries.end(), entry); it != std::sregex_iterator(); ++it) {
        if ((*it)[2].matched) {
            next = std::stoll((*it)[2]);
        }
        found[(*it)[1]] = next++;
    }
    return found;
}

template <typename Rows, typename ValueOf, typename Find>
void expectEveryDefinitionHasItsRow(const std::map<std::string, int64_t> &defined, Rows rows, ValueOf value,
                                    Find find)
{
    std::set<int64_t> values;
    std::set<std::string> names;
    for (const auto &row : rows) {
        EXPECT_TRUE(values.insert(value(row)).second) << "two rows for " << value(row);
        EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
        EXPECT_NE(std::string(row.text), "") << row.name;
        EXPECT_TRUE(defined.count(row.name)) << row.name << " is in the table but not in the header";
    }
    for (const auto &[name, number] : defined) {
        const auto *row = find(number);
        ASSERT_NE(row, nullptr) << name << " (" << number << ") has no row";
        EXPECT_EQ(std::string(row->name), name) << number;
    }
    EXPECT_EQ(rows.size(), defined.size());
}

TEST(Codes, EveryExportedResultCodeHasItsRow)
{
    const auto defined =
        definitions("include/rwdriver.h", std::regex(R"(#define\s+(RW_(?:OK|ERR_\w+))\s+(0x[0-9A-Fa-f]+)u)"));
    ASSERT_GE(defined.size(), 14u) << "the header's form changed; this test reads it";
    expectEveryDefinitionHasItsRow(
        defined, RW_ResultRows(), [](const RwResultRow &r) { return static_cast<int64_t>(r.code); },
        [](int64_t code) { return RW_ResultRow(static_cast<uint32_t>(code)); });
}

TEST(Codes, EveryInternalStatusHasItsRow)
{
    const auto defined = definitions(
        "src/status.h", std::regex(R"(inline\s+constexpr\s+int32_t\s+(STATUS_\w+)\s*=\s*(-?[0-9]+)\s*;)"));
    ASSERT_GE(defined.size(), 25u) << "the header's form changed; this test reads it";
    expectEveryDefinitionHasItsRow(
        defined, RW_StatusRows(), [](const RwStatusRow &r) { return static_cast<int64_t>(r.status); },
        [](int64_t status) { return RW_StatusRow(static_cast<int32_t>(status)); });
}

// The reasons are the rows of one X-macro, numbered in their order.
std::map<std::string, int64_t> rejectionsOfTheMacro()
{
    const std::string text = readSource("src/rejection.h");
    std::map<std::string, int64_t> found;
    int64_t next = 0;
    const std::regex row(R"(X\((RW_REJECT_\w+),)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
        found[(*it)[1]] = next++;
    }
    return found;
}

TEST(Codes, EveryRejectionHasItsRow)
{
    const auto defined = rejectionsOfTheMacro();
    EXPECT_EQ(defined.size(), static_cast<size_t>(RW_REJECTION_COUNT));
    ASSERT_GE(defined.size(), 9u) << "the header's form changed; this test reads it";
    expectEveryDefinitionHasItsRow(
        defined, RW_RejectionRows(), [](const RwRejectionRow &r) { return static_cast<int64_t>(r.rejection); },
        [](int64_t rejection) { return RW_RejectionRow(static_cast<RwRejection>(rejection)); });
    EXPECT_EQ(RW_RejectionRow(static_cast<RwRejection>(99)), nullptr);
}

TEST(Codes, EveryOutcomeAndActivationHasItsRow)
{
    const auto outcomes = enumerators("src/interface/query.h", "RwOutcome");
    ASSERT_GE(outcomes.size(), 7u) << "the header's form changed; this test reads it";
    expectEveryDefinitionHasItsRow(
        outcomes, RW_OutcomeRows(), [](const RwOutcomeRow &r) { return static_cast<int64_t>(r.outcome); },
        [](int64_t outcome) { return RW_OutcomeRow(static_cast<RwOutcome>(outcome)); });
    const auto activations = enumerators("src/interface/query.h", "RwActivation");
    ASSERT_GE(activations.size(), 5u) << "the header's form changed; this test reads it";
    expectEveryDefinitionHasItsRow(
        activations, RW_ActivationRows(),
        [](const RwActivationRow &r) { return static_cast<int64_t>(r.activation); },
        [](int64_t activation) { return RW_ActivationRow(static_cast<RwActivation>(activation)); });
}

// One row for every byte of the reader layer's table, each value once.
TEST(Codes, EveryReplyStatusHasItsRow)
{
    const std::string text = readSource("src/reader/reader.h");
    std::map<std::string, int64_t> defined;
    const std::regex row(R"(X\((RDS_\w+), (0x[0-9A-Fa-f]+),)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
        defined[(*it)[1]] = std::stoll((*it)[2], nullptr, 0);
    }
    ASSERT_GE(defined.size(), 20u) << "the header's form changed; this test reads it";
    expectEveryDefinitionHasItsRow(
        defined, RW_ReplyStatusRows(), [](const RwReplyStatusRow &r) { return static_cast<int64_t>(r.secondByte); },
        [](int64_t secondByte) { return RW_ReplyStatusRow(static_cast<uint8_t>(secondByte)); });
    EXPECT_EQ(RW_ReplyStatusRow(0x42), nullptr);
}

// The sentence for a result is written into the caller's buffer, cut to fit
// and terminated, and says how long the whole of it is.
TEST(Codes, ResultWordsAreBoundedByTheCallersBuffer)
{
    std::array<char, 256> whole{};
    const size_t length = RW_DescribeResult(RW_ERR_SLOT, whole);
    EXPECT_STREQ(whole.data(), "0xA302 RW_ERR_SLOT: the slot number is not 1");
    EXPECT_EQ(length, std::string(whole.data()).size());
    std::array<char, 12> cut{};
    cut.fill('x');
    EXPECT_EQ(RW_DescribeResult(RW_ERR_SLOT, cut), length);
    EXPECT_STREQ(cut.data(), "0xA302 RW_E");
    EXPECT_EQ(RW_DescribeResult(RW_ERR_SLOT, std::span<char>{}), length);
    (void)RW_DescribeResult(0x62A8, whole);
    EXPECT_STREQ(whole.data(), "0x62A8: the reader answered with this reply status during opening");
    (void)RW_DescribeResult(0xF00D, whole);
    EXPECT_STREQ(whole.data(), "0xF00D: unknown result code");
}

// Values outside the tables have no row: a reader reply status RW_Open
// passes on, a reader reply status behind a result, a number nothing gives.
TEST(Codes, ValuesWithoutARow)
{
    for (const uint32_t code : {0x0001u, 0x62A8u, 0xF000u, 0xA000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(RW_ResultRow(code), nullptr) << code;
    }
    for (const int32_t status : {1, 0x00B1, 0xF001, -13, -45, INT32_MIN}) {
        EXPECT_EQ(RW_StatusRow(status), nullptr) << status;
    }
    EXPECT_STREQ(RW_StatusRow(STATUS_REPLY_TOO_LONG)->text, "reply longer than the buffer");
    EXPECT_STREQ(RW_ResultRow(RW_ERR_COMMUNICATION)->name, "RW_ERR_COMMUNICATION");
}

}  // namespace
