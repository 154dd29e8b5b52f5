// SPDX-License-Identifier: BSD-3-Clause
// The documents state the bounds the library computes: each figure below is
// made from RW_CallBound, RW_RetryFigures or a run in virtual time, and
// must stand in its document as written here. A changed retry policy fails
// this test until the documents say the new figures.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator_peer.h"
#include "export_list.h"
#include "interface/query.h"
#include "reset.h"
#include "rwdriver.h"

namespace {

// The document with every run of white space made one space, so that a
// phrase matches whatever the lines' breaks.
std::string document(const std::string &relative)
{
    // RW_SOURCE_DIR is the root that the relative names start from, so the working directory of
    // the test does not matter. A file that cannot be read fails here without ending the test; its
    // text is then empty, and the phrase looked for in it is reported as absent too.
    std::ifstream in(std::string(RW_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in.good()) << "cannot read " << relative;
    std::stringstream text;
    text << in.rdbuf();
    // A line break followed by indentation becomes one space, so "up to\n    5 s" reads "up to 5
    // s". The phrases below must therefore hold single spaces and no tabs or line breaks, or they
    // can never match.
    return std::regex_replace(text.str(), std::regex("\\s+"), " ");
}

// Rounds up to whole seconds: 2000 ms gives 2, 2001 ms gives 3. An upper bound printed this way is
// never below the computed one.
std::string upS(int64_t ms) { return std::to_string((ms + 999) / 1000); }
// Rounds to the nearest second, for the figures stated as "about": 1499 ms gives 1, 1500 ms gives
// 2.
std::string aboutS(int64_t ms) { return std::to_string((ms + 500) / 1000); }

// How long RW_Open takes with a reader that never answers, in virtual time.
int64_t openWithoutAnyAnswerMs()
{
    sim::resetLibraryState();
    sim::addDevice(1);
    emu::Config config;
    // Zero blocks are answered, so the reader is silent from the very first one and RW_Open has to
    // run through its whole retry policy.
    config.silentAfter = 0;
    sim::EmulatorPeer peer(config);
    sim::setPeer(&peer);
    const int64_t start = sim::nowMs();
    EXPECT_EQ(RW_Open(1), RW_ERR_OPEN);
    const int64_t took = sim::nowMs() - start;
    // The peer is a local object, so it is taken off the line before it goes out of scope. The
    // reset then leaves no trace of the failed opening for later tests.
    sim::setPeer(nullptr);
    sim::resetLibraryState();
    return took;
}

TEST(Figures, EveryDocumentStatesTheLibrarysBounds)
{
    const RwRetryFigures policy = RW_RetryFigures();
    const RwCallBound open = RW_CallBound(RW_CALL_OPEN);
    const RwCallBound reader = RW_CallBound(RW_CALL_READER_COMMAND);
    const RwCallBound activate = RW_CallBound(RW_CALL_ACTIVATE);
    const RwCallBound deactivate = RW_CallBound(RW_CALL_DEACTIVATE);
    const RwCallBound t0 = RW_CallBound(RW_CALL_TRANSMIT_T0);
    // The emulator's T=1 card: block waiting time 1757 ms, IFSC 254; a short APDU.
    const RwCallBound t1 = RW_CallBound(RW_CALL_TRANSMIT_T1, 1757, 254, 5);
    const std::string transfers = std::to_string(policy.silentTransfers);
    const std::string requestS = upS(policy.peerTimeLimitMs);
    // This figure is measured in a run and not asked of RW_CallBound, hence the rounding to the
    // nearest second.
    const std::string never = aboutS(openWithoutAnyAnswerMs());
    const std::string closePort = upS(reader.silentMs);
    // The four closings are summed before rounding, so the result can be less than four times
    // closePort: at 1200 ms a port the texts would say 2 s a port and 5 s for four.
    const std::string closeFour = upS(4 * reader.silentMs);

    struct Row {
        const char *file;
        std::string phrase;
    };
    // The man page's table: the call, its bound when the peer falls silent,
    // and when it keeps asking.
    auto tableRow = [](const std::string &calls, const RwCallBound &b) {
        // The cells are joined by single spaces because the tabs and line breaks between them in
        // the man page source have been collapsed. With bounds of 4200 ms and 9000 ms the row for
        // RW_Open would read "RW_Open 5 s 9 s".
        return calls + " " + upS(b.silentMs) + " s " + upS(b.askingMs) + " s";
    };
    // The man pages are compared as source text, not as rendered, which is why a phrase may carry
    // markup such as .BR in its middle. Whoever rewords or reformats one of these sentences has to
    // change its row here as well.
    const std::vector<Row> rows = {
        {"README.md", "answered for " + requestS + " s of one exchange (up to " + upS(t1.askingMs) +
                          " s in all with a block waiting time of 1757 ms)"},
        {"doc/librwdriver.3.in", "gives up after " + transfers + " full read time-outs"},
        {"doc/librwdriver.3.in", "keeps .BR RW_Open () busy for about " + never + " s"},
        {"doc/librwdriver.3.in", tableRow("RW_Open", open)},
        {"doc/librwdriver.3.in", tableRow("RW_Sense, RW_Eject, RW_Close", reader)},
        {"doc/librwdriver.3.in", tableRow("RW_Activate", activate)},
        {"doc/librwdriver.3.in", tableRow("RW_Deactivate", deactivate)},
        {"doc/librwdriver.3.in", tableRow("RW_Transmit, T=0 card", t0)},
        {"doc/librwdriver.3.in", tableRow("RW_Transmit, T=1 card", t1)},
        {"doc/librwdriver.3.in", "answered at most " + std::to_string(policy.peerRequestLimit) +
                                     " times and only within the first " + requestS + " s of an exchange"},
        {"doc/librwdriver.3.in", closePort + " s a port, " + closeFour + " s for four"},
        {"doc/rwtool.1.in", "(up to " + upS(reader.silentMs) + " s)"},
        {"doc/rwtool.1.in", "The bounds: " + upS(open.silentMs) + " s for the opening, " + upS(reader.silentMs) +
                                " s for a reader command, " + upS(activate.silentMs) + " s for the activation, " +
                                upS(deactivate.silentMs) + " s for a power-down, and for an APDU " +
                                upS(t0.silentMs) + " s to a T=0 card or " + upS(t1.silentMs) +
                                " s to a T=1 card with a block waiting time of 1757 ms"},
        {"doc/rwtool.1.in", "(not silent, still asking: up to " + upS(open.askingMs) + " s)"},
        {"docs/troubleshooting.md", "keeps `RW_Open` busy for about " + never + " s"},
        {"docs/troubleshooting.md", "gives up after " + transfers + " full read time-outs"},
        {"docs/troubleshooting.md", closePort + " s a port, " + closeFour + " s for four"},
        {"docs/troubleshooting.md", "answered for " + requestS + " s of one exchange; then the call fails, within " +
                                        upS(t1.askingMs) + " s for a card with a block waiting time of 1757 ms"},
        {"docs/real-reader.md", "keeps `RW_Open` busy for about " + never + " s"},
        {"docs/real-reader.md", "(\"up to " + upS(reader.silentMs) + " s\")"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists all the sentences that a
    // changed policy has made out of date.
    for (const Row &row : rows) {
        EXPECT_NE(document(row.file).find(row.phrase), std::string::npos)
            << row.file << " does not say: " << row.phrase;
    }
}

// The texts that count the exports count the export list's names.
TEST(Figures, EveryTextCountsTheExportsOfTheList)
{
    // The index is the number itself: WORDS[0] is "no" and WORDS[12] is "twelve". A longer export
    // list needs more words at the end, in order.
    static const char *const WORDS[] = {"no",   "one",   "two",   "three", "four",   "five",  "six",
                                        "seven", "eight", "nine",  "ten",   "eleven", "twelve"};
    const size_t count = std::size(exports::NAMES);
    // This must be an ASSERT, since the next line indexes WORDS with the count: 13 exports would
    // read one past the last entry.
    ASSERT_LT(count, std::size(WORDS)) << "a count this test cannot spell";
    const std::string word = WORDS[count];
    std::string capital = word;
    // Works because every entry of WORDS starts with a lower-case ASCII letter: "nine" becomes
    // "Nine", for the one text where the count opens the sentence.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"README.md", "Applications call " + word + " C functions"},
        {"README.md", "the " + word + " functions return no ATR"},
        {"CONTRIBUTING.md", "exactly the " + word + " `RW_` functions"},
        {"docs/architecture.md", "the " + word + " functions, the result codes"},
        {"docs/pcsc.md", "library's " + word + " functions"},
        {"docs/windows.md", "The " + word + " functions of `include/rwdriver.h`"},
        {"include/rwdriver.h", "* " + capital + " functions, usable from C and C++"},
        {"src/pcsc/pcsc.h", "on top of the " + word + " exports"},
    };
    for (const auto &[file, phrase] : rows) {
        EXPECT_NE(document(file).find(phrase), std::string::npos) << file << " does not say: " << phrase;
    }
}

}  // namespace
