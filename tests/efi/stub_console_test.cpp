/*
 * Checks the stub's console output from two entry points: efi_log_print, which filters by level,
 * prefixes and formats, and stub_write_utf8, which turns UTF-8 into the UTF-16 units the firmware
 * prints. Each test runs once per firmware width, and the calls under test go through
 * on_stub_side. The fake firmware records both the joined text and the separate output calls, so
 * the tests can check content as well as chunk sizes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi-stub/stub_console.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/stub_side.h"

namespace {

using StubConsole = both_widths;

// Widens char by char, so it is right for ASCII only: a byte above 0x7f would become a wrong unit,
// and sign-extended where char is signed.
std::u16string units_of(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A message appears only if its level digit is below the threshold: 7 is dropped at 7 and shown at
// 10. Text with no level, or with the level c, appears even at 0 and gets no "EFI stub: ". 8 and 9
// are not levels, so the \001 byte stays in the text and is counted. The result counts formatted
// bytes without prefix or added carriage return: "info\n" gives 5, a dropped message 0.
TEST_P(StubConsole, LevelsPrefixesAndThresholds) {
    struct {
        i32 threshold;
        const char* format;
        int result;
        const char* shown;
    } cases[] = {
        {7, "\0016info\n", 5, "EFI stub: info\r\n"},
        {7, "\0017debug\n", 0, ""},
        {7, "\0013ERROR: bad\n", 11, "EFI stub: ERROR: bad\r\n"},
        {4, "\0014WARNING: w\n", 0, ""},
        {4, "\0013ERROR: e\n", 9, "EFI stub: ERROR: e\r\n"},
        {4, "\0016info\n", 0, ""},
        {10, "\0017debug\n", 6, "EFI stub: debug\r\n"},
        {10, "\0010zero\n", 5, "EFI stub: zero\r\n"},
        {0, "\0010zero\n", 0, ""},
        {0, "plain\n", 6, "plain\r\n"},
        {4, "\001cmore\n", 5, "more\r\n"},
        {0, "\001cmore\n", 5, "more\r\n"},
        {7, "\0019nine\n", 7,
         "\001"
         "9nine\r\n"},
        {7, "\0018eight\n", 8,
         "\001"
         "8eight\r\n"},
        {7, "\0016n=%d\n", 5, "EFI stub: n=42\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format + 1 << " at " << c.threshold);
        fake_firmware fw(GetParam());
        stub_options.log_level = c.threshold;
        // No case expects -2, so a result that was never assigned cannot pass.
        int result = -2;
        // Only the %d case uses the 42; printf-style formatting ignores surplus arguments.
        on_stub_side(fw, [&] { result = efi_log_print(c.format, 42); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(fw.console_ascii(), c.shown);
    }
}

TEST_P(StubConsole, TwoHundredFiftyFiveBytesFitAndTwoHundredFiftySixAreCut) {
    for (int length : {255, 256}) {
        SCOPED_TRACE(testing::Message() << length << " bytes");
        fake_firmware fw(GetParam());
        std::string text(size_t(length), 'x');
        int result = 0;
        on_stub_side(fw, [&] { result = efi_log_print("\0016%s", text.c_str()); });
        std::string shown = "EFI stub: " + std::string(255, 'x');
        if (length == 256) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(fw.console_ascii(), shown + "[Message truncated]\r\n");
        } else {
            EXPECT_EQ(result, 255);
            EXPECT_EQ(fw.console_ascii(), shown);
            std::vector<size_t> chunks;
            for (auto& call : fw.console_calls)
                chunks.push_back(call.size());
            // The prefix goes out in a call of its own (10 units), then the text: 126 + 126 + 3 =
            // 255.
            EXPECT_EQ(chunks, (std::vector<size_t>{10, 126, 126, 3}));
        }
    }
}

// A chunk ends once it holds 126 units or more. It reaches 127 only when a character worth two
// units starts at 125, as "\r\n" or a surrogate pair does, so such pairs are never split between
// calls. Empty text makes no call.
TEST_P(StubConsole, TextGoesOutInChunksOfAtMost127Units) {
    struct {
        const char* name;
        std::string text;
        std::vector<size_t> chunks;
    } cases[] = {
        {"300 plain bytes", std::string(300, 'a'), {126, 126, 48}},
        {"a line end at the chunk edge", std::string(125, 'a') + "\n" + "b", {127, 1}},
        {"a surrogate pair at the chunk edge", std::string(125, 'a') + "\xF0\x9F\x98\x80" + "b", {127, 1}},
        {"exactly 126", std::string(126, 'a'), {126}},
        {"empty", "", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(GetParam());
        on_stub_side(fw, [&] { stub_write_utf8(c.text.c_str()); });
        std::vector<size_t> chunks;
        for (auto& call : fw.console_calls)
            chunks.push_back(call.size());
        EXPECT_EQ(chunks, c.chunks);
    }
}

// A byte that starts no valid sequence is shown as the code point of its own value, and decoding
// resumes at the very next byte: FF C3 A9 gives U+00FF, then U+00E9. For a four-byte sequence, F0
// 9F 98 80 is U+1F600; less 0x10000 that is 0xF600, whose upper and lower ten bits give D83D and
// DE00.
TEST_P(StubConsole, Utf8IsDecodedAndBadBytesShownOneByOne) {
    struct {
        const char* name;
        std::string text;
        std::u16string units;
    } cases[] = {
        {"line feed", "a\nb", u"a\r\nb"},
        {"carriage return and line feed", "a\r\nb", u"a\r\r\nb"},
        {"two-byte", "\xC3\xA9", u"\u00e9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20ac"},
        {"four-byte", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"largest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"lone latin-1 byte", "\xE9", u"\u00e9"},
        {"overlong NUL", "\xC0\x80", u"\u00c0\u0080"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\u00e0\u0080\u00af"},
        {"encoded surrogate", "\xED\xA0\x80", u"\u00ed\u00a0\u0080"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
        {"continuation alone", "\x80z", u"\u0080z"},
        {"sequence cut by the end", "a\xE2\x82", u"a\u00e2\u0082"},
        {"sequence cut by ASCII",
         "\xE2"
         "a\xAC",
         u"\u00e2a\u00ac"},
        {"invalid then valid", "\xFF\xC3\xA9", u"\u00ff\u00e9"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(GetParam());
        on_stub_side(fw, [&] { stub_write_utf8(c.text.c_str()); });
        EXPECT_EQ(fw.console_text, c.units);
    }
}

TEST_P(StubConsole, FormattedUtf16ArgumentsReachTheConsole) {
    fake_firmware fw(GetParam());
    u64 name = fw.low_string16(u"caf\u00e9 \xD83D\xDE00");
    on_stub_side(fw, [&] {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const char16_t*>(name));
    });
    // The accented letter and the surrogate pair must survive the trip through the formatter
    // unchanged, so this compares units, not ASCII.
    EXPECT_EQ(fw.console_text, units_of("EFI stub: ERROR: Failed to open file: ") + u"caf\u00e9 \xD83D\xDE00\r\n");
}

INSTANTIATE_FOR_BOTH_WIDTHS(StubConsole);

}  // namespace
