/*
 * Checks the two command-line finders, cmdline_value and cmdline_word_pos, and the wrappers that
 * take the line's address from the boot record. Tables of lines fix the grammar, a hand-built 64
 * KiB block fixes where the scan must stop, and random lines are compared with a second, simpler
 * finder built on words_of. The finders take a plain number as address, so a test has to keep the
 * string or block behind it alive during the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/shared/boot_params.h"

namespace {

// The number points into the string's own buffer, so it goes stale when the string is changed or
// destroyed.
cmdline_address address_of(const std::string& line) { return reinterpret_cast<cmdline_address>(line.c_str()); }

// result is the full length of the value, or -1 when the option is missing; value is what the
// buffer must hold afterwards, at most size - 1 characters.
struct value_case {
    const char* line;
    const char* option;
    int size;
    int result;
    const char* value;
};

// Lines as test names: control characters spelled out.
std::string shown(const char* line) {
    std::string out = "\"";
    for (const char* p = line; *p != 0; ++p) {
        if (*p == '\t')
            out += "\\t";
        else if (*p == '\n')
            out += "\\n";
        else if (*p == '\r')
            out += "\\r";
        else
            out += *p;
    }
    return out + "\"";
}

void PrintTo(const value_case& c, std::ostream* os) { *os << shown(c.line) << ' ' << c.option; }

class CmdlineValue : public ::testing::TestWithParam<value_case> {};

TEST_P(CmdlineValue, FindsTheLastValueAndCutsItToTheBuffer) {
    const value_case& c = GetParam();
    std::string line = c.line;
    // Filled with '#' and no NUL, so the string comparison also shows that a terminator was
    // written, even when the result is -1. It is as large as the largest size in the table.
    std::vector<char> buffer(64, '#');
    EXPECT_EQ(cmdline_value(address_of(line), c.option, buffer.data(), c.size), c.result);
    EXPECT_STREQ(buffer.data(), c.value);
}

const std::string forty(40, 'v');

// The table covers the edges of a word: text glued before or after the option name is no match, a
// bare option without '=' gives -1, and '=' with nothing behind it gives 0. Tab, line feed and
// carriage return separate words as a space does. With b=2222 and size 3 the result is 4, yet only
// "22" fits beside the terminator.
INSTANTIATE_TEST_SUITE_P(
    Lines, CmdlineValue,
    ::testing::Values(value_case{"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
                      value_case{"earlyprintk=serial", "earlyprintk", 32, 6, "serial"},
                      value_case{"earlyprintk= quiet", "earlyprintk", 32, 0, ""},
                      value_case{"earlyprintk", "earlyprintk", 32, -1, ""},
                      value_case{"xearlyprintk=serial", "earlyprintk", 32, -1, ""},
                      value_case{"earlyprintkx=serial", "earlyprintk", 32, -1, ""},
                      value_case{"earlyprintk=a earlyprintk=bb", "earlyprintk", 32, 2, "bb"},
                      value_case{"\tquiet\nconsole=a\rb", "console", 64, 1, "a"},
                      value_case{"a=1 b=22", "b", 4, 2, "22"}, value_case{"a=1 b=2222", "b", 3, 4, "22"},
                      value_case{"", "console", 64, -1, ""}));

TEST(CmdlineValueLength, ReportsTheFullLengthOfAValueTooLongForTheBuffer) {
    std::string line = "earlyprintk=" + forty;
    char buffer[32];
    // The result 40 lets a caller see that the value was cut, since 32 bytes hold only 31
    // characters and the NUL.
    EXPECT_EQ(cmdline_value(address_of(line), "earlyprintk", buffer, 32), 40);
    EXPECT_EQ(std::string(buffer), forty.substr(0, 31));
}

// With size 0 there is no room even for the terminator, but the length is still reported.
TEST(CmdlineValueLength, SizeZeroWritesNothing) {
    std::string line = "a=xyz";
    char buffer[4] = {'#', '#', '#', 0};
    EXPECT_EQ(cmdline_value(address_of(line), "a", buffer, 0), 3);
    EXPECT_STREQ(buffer, "###");
}

// No line at all differs from a line without the option: the latter stores an empty string, the
// former leaves the buffer alone. Likewise the word finder answers -1 here and 0 for a word that
// is not in the line.
TEST(CmdlineAbsent, AddressZeroLeavesTheBufferUntouched) {
    char buffer[4] = {'#', '#', '#', 0};
    EXPECT_EQ(cmdline_value(0, "console", buffer, 4), -1);
    EXPECT_STREQ(buffer, "###");
    EXPECT_EQ(cmdline_word_pos(0, "no5lvl"), -1);
}

// pos counts from 1, which leaves 0 free for "not found". In "xno5lvl no5lvl" the first word only
// ends in the wanted text, so the match is the one at offset 8 and pos is 9.
struct word_case {
    const char* line;
    const char* word;
    int pos;
};

void PrintTo(const word_case& c, std::ostream* os) { *os << shown(c.line) << ' ' << c.word; }

class CmdlineWordPos : public ::testing::TestWithParam<word_case> {};

TEST_P(CmdlineWordPos, FindsTheFirstWholeWord) {
    std::string line = GetParam().line;
    EXPECT_EQ(cmdline_word_pos(address_of(line), GetParam().word), GetParam().pos);
}

INSTANTIATE_TEST_SUITE_P(Lines, CmdlineWordPos,
                         ::testing::Values(word_case{"quiet no5lvl", "no5lvl", 7}, word_case{"no5lvl", "no5lvl", 1},
                                           word_case{"no5lvlx", "no5lvl", 0}, word_case{"no5lvl=1", "no5lvl", 0},
                                           word_case{"xno5lvl no5lvl", "no5lvl", 9},
                                           word_case{"no5 no5lvl", "no5lvl", 5}, word_case{"no5\tno5lvl", "no5lvl", 5},
                                           word_case{"a\tno5lvl\n", "no5lvl", 3},
                                           word_case{"  debug  debug", "debug", 3}, word_case{"quiet", "", 0},
                                           word_case{"", "quiet", 0}));

// The scan never leaves the 64 KiB that start at the line's 16-byte unit, wherever it stops.
class CmdlineWindow : public ::testing::Test {
  protected:
    static constexpr std::size_t window = CMDLINE_WINDOW_SIZE;

    // A window whose last bytes are text and which holds no NUL, followed by the bytes `beyond` and a NUL:
    // a scan that ran past the window would read them as more of the line (and ASan would also say so when
    // `beyond` is empty, the allocation then ending with the window).
    cmdline_address line_ending_at_window_end(const std::string& text, std::size_t start_in_unit,
                                              const std::string& beyond = "") {
        // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up to
        // 16. With one byte beyond, 65536 + 1 + 1 becomes 65552.
        std::size_t size = beyond.empty() ? window : (window + beyond.size() + 1 + 15) & ~std::size_t{15};
        storage_.reset(static_cast<char*>(std::aligned_alloc(16, size)));
        std::memset(storage_.get(), 'x', window);
        char* unit = storage_.get();
        std::size_t start = window - text.size();
        // Blanks from the start of the line up to the text make the text the only content of the
        // line. The bytes of the unit before the line stay 'x'.
        std::memset(unit + start_in_unit, ' ', start - start_in_unit);
        std::memcpy(unit + start, text.data(), text.size());
        if (!beyond.empty())
            std::memcpy(unit + window, beyond.c_str(), beyond.size() + 1);
        return reinterpret_cast<cmdline_address>(unit + start_in_unit);
    }

    // Memory from aligned_alloc has to go back through free; the default delete[] would not match
    // it.
    struct release {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char[], release> storage_;
};

TEST_F(CmdlineWindow, AWordEndingAtTheWindowEndIsNotReported) {
    // Beyond the window, the space that would end the word.
    for (const char* beyond : {"", " "}) {
        SCOPED_TRACE(testing::Message() << "beyond the window: \"" << beyond << '"');
        cmdline_address line = line_ending_at_window_end("no5lvl", 0, beyond);
        // A word counts only once the separator or NUL after it has been seen, and here that byte
        // would lie outside the window. Hence 0, even if a space follows there.
        EXPECT_EQ(cmdline_word_pos(line, "no5lvl"), 0);
    }
}

TEST_F(CmdlineWindow, AValueEndingAtTheWindowEndIsComplete) {
    // Beyond the window, bytes that would lengthen the value, or start a later occurrence of the option.
    for (const char* beyond : {"", "def", " console=zz"}) {
        SCOPED_TRACE(testing::Message() << "beyond the window: \"" << beyond << '"');
        // The line starts 5 bytes into its unit, so it has only 65536 - 5 bytes before the window
        // ends. A scan that counted 64 KiB from the line itself would reach the bytes beyond.
        cmdline_address line = line_ending_at_window_end("console=abc", 5, beyond);
        char buffer[16];
        EXPECT_EQ(cmdline_value(line, "console", buffer, 16), 3);
        EXPECT_STREQ(buffer, "abc");
    }
}

TEST_F(CmdlineWindow, PositionsCountFromTheLineNotFromItsUnit) {
    cmdline_address line = line_ending_at_window_end("no5lvl debug", 9);
    // The 12 characters start at offset 65524 of the unit and the line at offset 9, so the word is
    // at offset 65515 of the line, and counting from 1 gives 65516.
    EXPECT_EQ(cmdline_word_pos(line, "no5lvl"), static_cast<int>(window - 12 - 9 + 1));
}

TEST(BootCmdline, CombinesBothHalvesOfTheAddress) {
    std::string line = "quiet mem_encrypt=on";
    auto address = reinterpret_cast<std::uint64_t>(line.c_str());
    boot_params bp{};
    bp.hdr.cmdline_addr_lo = static_cast<std::uint32_t>(address);
    bp.cmdline_addr_hi = static_cast<std::uint32_t>(address >> 32);
    active_boot_params = &bp;
    EXPECT_EQ(boot_cmdline_address(), address);
    EXPECT_EQ(boot_cmdline_word_pos("mem_encrypt=on"), 7);
    char value[8];
    EXPECT_EQ(boot_cmdline_value("mem_encrypt", value, sizeof(value)), 2);
    // The record is a local variable, so the global pointer must not outlive this test.
    active_boot_params = nullptr;
}

}  // namespace

namespace {

// The finders' contract said in another way, over whole words: split the line at separators, then look at
// each word as a whole. Random lines over a small alphabet reach every state change of the scanners.
struct word_at {
    std::string text;
    int pos;
};

// Start and end are found by the same test, bytes up to 0x20 being separators. The cast keeps
// bytes from 0x80 up as text where char is signed. Positions count from 1, as the finder's do.
std::vector<word_at> words_of(const std::string& line) {
    std::vector<word_at> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && static_cast<unsigned char>(line[i]) <= 0x20)
            ++i;
        std::size_t start = i;
        while (i < line.size() && static_cast<unsigned char>(line[i]) > 0x20)
            ++i;
        if (i > start)
            words.push_back({line.substr(start, i - start), static_cast<int>(start) + 1});
    }
    return words;
}

std::string random_line(std::mt19937& rng) {
    static const char alphabet[] = {'a', 'b', '=', ' ', '\t', 'c'};
    std::uniform_int_distribution<int> length(0, 14), pick(0, sizeof(alphabet) - 1);
    std::string line;
    for (int n = length(rng); n > 0; --n)
        line += alphabet[pick(rng)];
    return line;
}

TEST(CmdlineAgainstWords, ValueIsTheRestOfTheLastWordStartingWithOptionEquals) {
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(2026);
    for (int round = 0; round < 20000; ++round) {
        std::string line = random_line(rng);
        // The empty option is a case too: its prefix is just "=", so the word "=ab" gives the
        // value "ab".
        for (const char* option : {"ab", "a", ""}) {
            SCOPED_TRACE(option);
            std::string prefix = std::string(option) + "=";
            int expected = -1;
            std::string value;
            for (const auto& w : words_of(line)) {
                // No break here, so a later match replaces an earlier one and the last one wins.
                if (w.text.compare(0, prefix.size(), prefix) == 0) {
                    value = w.text.substr(prefix.size());
                    expected = static_cast<int>(value.size());
                }
            }
            // Left uninitialised and filled anew for each option: the finder has to store an empty
            // string when nothing matches. Four bytes keep three characters, so longer values test
            // the cut.
            char buffer[4];
            int result = cmdline_value(address_of(line), option, buffer, sizeof(buffer));
            ASSERT_EQ(result, expected) << '"' << line << "\" ";
            ASSERT_EQ(std::string(buffer), value.substr(0, 3)) << '"' << line << "\" ";
        }
    }
}

TEST(CmdlineAgainstWords, WordPosIsWhereTheFirstEqualWordStarts) {
    std::mt19937 rng(2027);
    for (int round = 0; round < 20000; ++round) {
        std::string line = random_line(rng);
        for (const char* word : {"ab", "a", "a=b", "b=", ""}) {
            SCOPED_TRACE(word);
            int expected = 0;
            for (const auto& w : words_of(line)) {
                // The empty word is never found, so its expected result stays 0. The break makes
                // the first match count, unlike the value test.
                if (*word != 0 && w.text == word) {
                    expected = w.pos;
                    break;
                }
            }
            ASSERT_EQ(cmdline_word_pos(address_of(line), word), expected) << '"' << line << "\" ";
        }
    }
}

}  // namespace
