/*
 * Checks the parsing of the stub's command line, from whole lines down to the helpers that split
 * words, search lists and read integers and sizes. The parameterised tests run at both firmware
 * widths: every case starts a fresh options_firmware, parses its line on the stub side, then
 * compares a snapshot of the globals stub_options and graphics_request with the expected flags.
 * The plain tests call one helper directly, mostly from a table of cases. Because the results live
 * in globals, a test that writes them without a new firmware has to reset them itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/graphics_request.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/stub_side.h"

namespace {

// Snapshot of the parsed options, compared as a whole so that a word changing a flag it should not
// touch also fails. Values are given by position in current() and in initial, so the field order
// here must match both; two swapped ints would still compile.
struct flags {
    int no_random_placement, log_level, skip_initrd, refuse_5level, mem_encrypt_request, read_files_whole,
        no_virtual_map, soft_reserve_disabled, quiesce_pci_dma;
    u32 graphics_kind;
    bool operator==(const flags&) const = default;
};

// Lets a failed EXPECT_EQ print the flags by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const flags& f) {
    return os << "{nokaslr " << f.no_random_placement << ", level " << f.log_level << ", noinitrd " << f.skip_initrd
              << ", no5lvl " << f.refuse_5level << ", mem_encrypt " << f.mem_encrypt_request << ", nochunk "
              << f.read_files_whole << ", novamap " << f.no_virtual_map << ", soft_reserve_off "
              << f.soft_reserve_disabled << ", quiesce " << f.quiesce_pci_dma << ", graphics " << f.graphics_kind
              << "}";
}

flags current() {
    const stub_option_flags& o = stub_options;
    return {o.no_random_placement, o.log_level,      o.skip_initrd,           o.refuse_5level,   o.mem_encrypt_request,
            o.read_files_whole,    o.no_virtual_map, o.soft_reserve_disabled, o.quiesce_pci_dma, graphics_request.kind};
}

// The image's initial values, except soft_reserve_disabled, set so that clearing it shows.
const flags initial{1, 7, 0, 0, 0, 0, 0, 1, 1, 0};

// A new run of the stub with the initial values above.
struct options_firmware : fake_firmware {
    // The assignment runs after the base constructor, so nothing done there can undo it.
    explicit options_firmware(firmware_width width) : fake_firmware(width) { stub_options.soft_reserve_disabled = 1; }
};

class StubOptions : public both_widths {
  protected:
    // Parses one line and checks what must hold on success and failure alike: the caller's text is
    // intact and no allocation is left. Splitting words writes terminators into the text, so the
    // parser has to work on a copy.
    efi_status parse(fake_firmware& fw, const std::string& line) {
        u64 low = fw.low_string(line);
        // A value the tests never expect, so a call that did not take place cannot pass for a
        // result.
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] { status = parse_stub_options(reinterpret_cast<const char*>(low)); });
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(low)), line) << "the caller's line was changed";
        EXPECT_TRUE(fw.live.empty()) << "the copy was not freed";
        EXPECT_TRUE(fw.ledger_faults.empty());
        return status;
    }
};

// Takes the flags by value, so initial stays as it is and a case states only its differences from
// it. The change must be a lambda without captures to convert to the function pointer.
flags with(flags f, void (*change)(flags&)) {
    change(f);
    return f;
}

// For log_level the last word decides: "quiet efi=debug" ends at 10 and "efi=debug quiet" at 4. A
// bare "--" ends the options, while "--=x" is an ordinary unknown word. Byte 0xA0 is a blank, so
// "quiet\xC2\xA0noinitrd" splits into the unknown "quiet\xC2" and a valid "noinitrd".
TEST_P(StubOptions, EveryWordSetsItsFlag) {
    // An efi= word with a value, even an empty one, clears soft_reserve_disabled; a bare "efi"
    // does not. Each such word also starts afresh: after "efi=nochunk efi=novamap" only
    // no_virtual_map is set. Within one list no_disable_early_pci_dma holds although its opposite
    // follows, but a second efi= word brings quiesce_pci_dma back to 1.
    struct {
        const char* line;
        flags expected;
    } cases[] = {
        {"", initial},
        {"nokaslr", initial},
        {"quiet", with(initial, [](flags& f) { f.log_level = 4; })},
        {"quiet=0", with(initial, [](flags& f) { f.log_level = 4; })},
        {"noinitrd", with(initial, [](flags& f) { f.skip_initrd = 1; })},
        {"no5lvl", with(initial, [](flags& f) { f.refuse_5level = 1; })},
        {"mem_encrypt=on", with(initial, [](flags& f) { f.mem_encrypt_request = 1; })},
        {"mem_encrypt=off", with(initial, [](flags& f) { f.mem_encrypt_request = -1; })},
        {"mem_encrypt=on,off", with(initial, [](flags& f) { f.mem_encrypt_request = 1; })},
        {"mem_encrypt", initial},
        {"mem_encrypt=maybe", initial},
        {"efi=nochunk", with(initial, [](flags& f) { f.read_files_whole = 1, f.soft_reserve_disabled = 0; })},
        {"efi=novamap", with(initial, [](flags& f) { f.no_virtual_map = 1, f.soft_reserve_disabled = 0; })},
        {"efi=nochunk efi=novamap", with(initial, [](flags& f) { f.no_virtual_map = 1, f.soft_reserve_disabled = 0; })},
        {"efi=no_disable_early_pci_dma",
         with(initial, [](flags& f) { f.quiesce_pci_dma = 0, f.soft_reserve_disabled = 0; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma",
         with(initial, [](flags& f) { f.quiesce_pci_dma = 0, f.soft_reserve_disabled = 0; })},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
         with(initial, [](flags& f) { f.soft_reserve_disabled = 0; })},
        {"efi=debug", with(initial, [](flags& f) { f.log_level = 10, f.soft_reserve_disabled = 0; })},
        {"quiet efi=debug", with(initial, [](flags& f) { f.log_level = 10, f.soft_reserve_disabled = 0; })},
        {"efi=debug quiet", with(initial, [](flags& f) { f.log_level = 4, f.soft_reserve_disabled = 0; })},
        {"efi", initial},
        {"efi=", with(initial, [](flags& f) { f.soft_reserve_disabled = 0; })},
        {"video=efifb:list", with(initial, [](flags& f) { f.graphics_kind = GRAPHICS_LIST; })},
        {"video=efifb", initial},
        {"video=vesafb:list", initial},
        {"-- quiet", initial},
        {"--=x quiet", with(initial, [](flags& f) { f.log_level = 4; })},
        {"noinitrd -- no5lvl", with(initial, [](flags& f) { f.skip_initrd = 1; })},
        {"=quiet", initial},
        {"QUIET Quiet quiets", initial},
        {"\"quiet\"", with(initial, [](flags& f) { f.log_level = 4; })},
        {"video=\"efifb:auto\"", with(initial, [](flags& f) { f.graphics_kind = GRAPHICS_AUTO; })},
        {"  \t quiet \v\f\r\n noinitrd  ", with(initial, [](flags& f) { f.log_level = 4, f.skip_initrd = 1; })},
        {"quiet\xC2\xA0noinitrd", with(initial, [](flags& f) { f.skip_initrd = 1; })},
        {"root=/dev/sda1 console=ttyS0 quiet", with(initial, [](flags& f) { f.log_level = 4; })},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new firmware for each case keeps flags set by one line out of the next.
        options_firmware fw(GetParam());
        EXPECT_EQ(parse(fw, c.line), EFI_SUCCESS);
        EXPECT_EQ(current(), c.expected) << "«" << c.line << "»";
    }
}

// The copy has 2048 bytes, the last for the terminator, so offset 2046 is the last one read.
// "quiet" at 2042 just fits; at 2043 it is cut to "quie" and ignored. "no5lvlxyz" at 2041 is cut
// to "no5lvl" and therefore counts.
TEST_P(StubOptions, OnlyTheFirst2047BytesAreExamined) {
    struct {
        size_t word_start;
        const char* word;
        flags expected;
    } cases[] = {
        {2047 - 5, "quiet", with(initial, [](flags& f) { f.log_level = 4; })},
        {2047 - 4, "quiet", initial},
        {2047 - 6, "no5lvlxyz", with(initial, [](flags& f) { f.refuse_5level = 1; })},
        {2047, "noinitrd", initial},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.word);
        options_firmware fw(GetParam());
        // One x fewer than word_start leaves room for the blank: for 2042 the x's fill 0 to 2040,
        // the blank is at 2041 and the word begins at 2042.
        std::string line(c.word_start - 1, 'x');
        line += ' ';
        line += c.word;
        // Takes every line past the limit, so the 2048 checked below is the cap and not the length
        // of the line.
        line += " tail";
        u64 allocated_size = 0;
        fw.set(fw.boot_services, EFI_MEMBER(allocate_pool), [&](u32, u64 size, void** out) -> efi_status {
            allocated_size = size;
            *out = reinterpret_cast<void*>(fw.low_alloc(size));
            return EFI_SUCCESS;
        });
        // The memory above comes straight from low_alloc, so giving it back only has to succeed.
        fw.set(fw.boot_services, EFI_MEMBER(free_pool), [](void*) { return EFI_SUCCESS; });
        EXPECT_EQ(parse(fw, line), EFI_SUCCESS);
        EXPECT_EQ(allocated_size, 2048u);
        EXPECT_EQ(current(), c.expected) << c.word << " at " << c.word_start;
    }
}

// The line would change nearly every flag. That even its first word has no effect shows that the
// copy is made before any word is acted on, and the firmware's status comes back as it is.
TEST_P(StubOptions, AllocationFailureChangesNoFlag) {
    options_firmware fw(GetParam());
    fw.fail_allocations_from(0, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse(fw, "quiet noinitrd no5lvl efi=debug,nochunk mem_encrypt=on video=efifb:auto"),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), initial);
}

TEST_P(StubOptions, NullLineIsSuccessWithoutAllocating) {
    options_firmware fw(GetParam());
    efi_status status = EFI_ABORTED;
    // Called directly, since parse() needs a string to place in memory.
    on_stub_side(fw, [&] { status = parse_stub_options(nullptr); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(fw.allocations_made, 0);
    EXPECT_EQ(current(), initial);
}

INSTANTIATE_FOR_BOTH_WIDTHS(StubOptions);

// val stays a pointer because a missing value (null) and an empty one ("") are different results.
// It points into the buffer that was split, which must outlive this record.
struct split {
    std::string param;
    const char* val;  // nullptr: no value
    std::string rest;
};

// The buffer must end in a NUL and be writable, because the splitter terminates the words in
// place.
split split_one(std::vector<char>& buf) {
    char* param;
    char* val;
    char* rest = split_next_param(buf.data(), &param, &val);
    return {param, val, rest};
}

// The first '=' separates name and value, except at the start of the word: "a=1=2" gives "1=2",
// while "=a" is a name without a value. Quotes keep blanks inside a word and are dropped at its
// ends; an unclosed quote runs to the end of the line. The literal with \xA0 is in two pieces
// because a following b would be read as part of the hex escape.
TEST(SplitNextParam, WordGrammar) {
    struct {
        const char* line;
        const char* param;
        const char* val;
        const char* rest;
    } cases[] = {
        {"a b", "a", nullptr, "b"},
        {"a=1 b", "a", "1", "b"},
        {"a=1=2", "a", "1=2", ""},
        {"=a=b", "=a", "b", ""},
        {"=a", "=a", nullptr, ""},
        {"a= b", "a", "", "b"},
        {"\"a b\" c", "a b", nullptr, "c"},
        {"a=\"x y\" z", "a", "x y", "z"},
        {"a=\"x y\"", "a", "x y", ""},
        {"\"a=x y\" z", "a", "x y", "z"},
        {"a\xA0"
         "b",
         "a", nullptr, "b"},
        {"a   \t b", "a", nullptr, "b"},
        {"\"unterminated word", "unterminated word", nullptr, ""},
        {"a=\"", "a", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The + 1 takes the terminator along.
        std::vector<char> buf(c.line, c.line + std::strlen(c.line) + 1);
        split s = split_one(buf);
        EXPECT_EQ(s.param, c.param);
        // EXPECT_EQ on char pointers compares addresses, which suits only the null case.
        if (c.val)
            EXPECT_STREQ(s.val, c.val);
        else
            EXPECT_EQ(s.val, nullptr);
        EXPECT_EQ(s.rest, c.rest);
    }
}

// The name starts after the opening quote. For a lone quote the last character of the word is that
// same quote, so dropping it as a closing one would put a terminator in front of the name, at
// buf[0]. In the second case the blank lies inside the open quote and becomes the name.
TEST(SplitNextParam, LoneQuoteWordNeverWritesBeforeItsStart) {
    struct {
        const char* line;
        const char* param;
    } cases[] = {{"\"", ""}, {"\" ", " "}, {"\"\"", ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<char> buf(c.line, c.line + std::strlen(c.line) + 1);
        split s = split_one(buf);
        EXPECT_EQ(s.param, c.param);
        EXPECT_EQ(buf[0], '"') << "the opening quote was overwritten for «" << c.line << "»";
    }
}

// An item matches only as a whole between commas, so neither a longer item, a shorter one nor one
// with a prefix counts. Empty items and a trailing comma do no harm.
TEST(ListHasItem, ExactItemsOnly) {
    struct {
        const char* list;
        const char* word;
        bool found;
    } cases[] = {
        {"debug", "debug", true},     {"debugx", "debug", false}, {",,debug", "debug", true},
        {"a,debug,b", "debug", true}, {"a,debu", "debug", false}, {"", "debug", false},
        {"xdebug", "debug", false},   {"debug,", "debug", true},  {"nochunk,novamap", "novamap", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.list << " / " << c.word);
        EXPECT_EQ(list_has_item(c.list, c.word), c.found);
    }
}

TEST(SkipBlanks, StubWhiteSpaceIncludesNoBreakSpace) {
    const char text[] = "\t\n\v\f\r \xA0x";
    // Seven blanks precede the x. The second text starts with a byte that is not blank, so the
    // pointer comes back unmoved.
    EXPECT_EQ(skip_blanks(text), text + 7);
    const char not_blank[] = "\x1f\x85x";
    EXPECT_EQ(skip_blanks(not_blank), not_blank);
}

TEST(SoftReserve, HonouredUnlessDisabled) {
    // The flag is a global and works in the negative: zero means honoured. It is cleared before
    // and after so that test order does not matter.
    stub_options = {};
    EXPECT_TRUE(soft_reserve_honoured());
    stub_options.soft_reserve_disabled = 1;
    EXPECT_FALSE(soft_reserve_honoured());
    stub_options = {};
}

// The result tells what follows the number: 0 no number, 1 nothing more, 2 a comma, which is
// consumed, 3 a hyphen, which is left for the caller. So "12,5" consumes 3 characters but "3-7"
// only 1. The base follows the prefix ("010" is 8), and 4294967295 wraps to -1.
TEST(ReadIntItem, ResultsAndCursor) {
    struct {
        const char* text;
        int result;
        int value;
        size_t consumed;
    } cases[] = {
        {"12", 1, 12, 2}, {"12,5", 2, 12, 3}, {"3-7", 3, 3, 1}, {"-4", 1, -4, 2},          {"0x10,", 2, 16, 5},
        {"010", 1, 8, 3}, {"x", 0, 0, 0},     {"", 0, 99, 0},   {"4294967295", 1, -1, 10},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        char* cursor = const_cast<char*>(c.text);
        // 99 shows whether the value was written: "x" stores 0, an empty text stores nothing.
        int value = 99;
        EXPECT_EQ(read_int_item(&cursor, &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size_t(cursor - c.text), c.consumed);
    }
    EXPECT_EQ(read_int_item(nullptr, nullptr), 0);
}

// With n elements there is room for n - 1 numbers: "1,2,3,4,5" with n = 3 stores 1 and 2 and stops
// before the 3, four characters in. A falling range such as "5-3" stops the reading with a count
// of 0, though the 5 is already in its slot.
TEST(ReadIntList, ItemsRangesAndCappedCounts) {
    struct {
        const char* text;
        int n;
        std::vector<int> ints;  // element 0 is the count
        size_t consumed;
    } cases[] = {
        {"1,2,3", 5, {3, 1, 2, 3, 0}, 5},
        {"1-4,9", 8, {5, 1, 2, 3, 4, 9, 0, 0}, 5},
        {"1,2,3,4,5", 3, {2, 1, 2}, 4},
        {"5-3", 4, {0, 5, 0, 0}, 2},
        // A range longer than the array: filled to the end, and the count says what the array holds.
        {"1-2000000000", 4, {3, 1, 2, 3}, 2},
        {"7", 1, {0}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Zero filling makes slots that were not written visible in the comparison.
        std::vector<int> ints(size_t(c.n), 0);
        const char* end = read_int_list(c.text, c.n, ints.data());
        EXPECT_EQ(ints, c.ints);
        EXPECT_EQ(size_t(end - c.text), c.consumed);
    }
}

// With n = 0 the numbers are only counted. The range 0-2147483647 alone holds one number more than
// an int can count, so the count stays at 0x7FFFFFFF and further items must not wrap it.
TEST(ReadIntList, CountingOnlyNeverOverflows) {
    struct {
        const char* text;
        int count;
    } cases[] = {
        {"1,2,3", 3},
        {"1-4,9", 5},
        {"-2147483648-9223372036854775807", 0x7FFFFFFF},
        {"0-2147483647,0-2147483647,1", 0x7FFFFFFF},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        int count = -1;
        // A single int is passed, so nothing beyond element 0 may be written.
        read_int_list(c.text, 0, &count);
        EXPECT_EQ(count, c.count);
    }
}

// Each suffix step multiplies by 1024, in either case, and the suffix counts as consumed: "0x10k"
// is 16 * 1024 after 5 characters. An unknown letter stops the reading, so "4x" is 4 with the end
// at the x.
TEST(TextToSize, Suffixes) {
    struct {
        const char* text;
        u64 size;
        size_t consumed;
    } cases[] = {
        {"4k", 4096, 2},        {"4K", 4096, 2},
        {"3M", 3ull << 20, 2},  {"2g", 2ull << 30, 2},
        {"1T", 1ull << 40, 2},  {"1p", 1ull << 50, 2},
        {"1E", 1ull << 60, 2},  {"4x", 4, 1},
        {"0x10k", 16 << 10, 5}, {"", 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        EXPECT_EQ(text_to_size(c.text, &end), c.size);
        EXPECT_EQ(size_t(end - c.text), c.consumed);
    }
    // The end pointer is optional.
    EXPECT_EQ(text_to_size("8M", nullptr), 8ull << 20);
}

// A malformed item changes nothing, so "800x600,,mode=1x" keeps the resolution. An item sets only
// what it needs: after "mode=2,list" the 2 is still there. The depth keeps its low 8 bits, so 280
// becomes 280 - 256 = 24, and pixel_format -1 means that none was named.
TEST(EfifbOption, ItemsAndTheLastValidOneDecides) {
    struct {
        const char* text;
        graphics_request_record expected;
    } cases[] = {
        {"mode=3", {GRAPHICS_MODE_NUMBER, {3}, 0, 0, 0}},
        {"mode=0x10", {GRAPHICS_MODE_NUMBER, {16}, 0, 0, 0}},
        {"1024x768", {GRAPHICS_RESOLUTION, {1024}, 768, -1, 0}},
        {"1024x768-rgb", {GRAPHICS_RESOLUTION, {1024}, 768, 0, 0}},
        {"1024x768-bgr", {GRAPHICS_RESOLUTION, {1024}, 768, 1, 0}},
        {"1024x768-24", {GRAPHICS_RESOLUTION, {1024}, 768, -1, 24}},
        {"1024x768-280", {GRAPHICS_RESOLUTION, {1024}, 768, -1, 24}},
        {"auto", {GRAPHICS_AUTO, {0}, 0, 0, 0}},
        {"list", {GRAPHICS_LIST, {0}, 0, 0, 0}},
        {"autox", {GRAPHICS_KEEP, {0}, 0, 0, 0}},
        {"1024x768-xyz", {GRAPHICS_KEEP, {0}, 0, 0, 0}},
        {"1024y768", {GRAPHICS_KEEP, {0}, 0, 0, 0}},
        {"mode=2,list,bogus", {GRAPHICS_LIST, {2}, 0, 0, 0}},
        {"800x600,,mode=1x", {GRAPHICS_RESOLUTION, {800}, 600, -1, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser leaves fields it does not set, so each case needs a cleared record.
        graphics_request = {};
        parse_efifb_option(c.text);
        EXPECT_EQ(graphics_request.kind, c.expected.kind);
        EXPECT_EQ(graphics_request.width, c.expected.width);
        EXPECT_EQ(graphics_request.height, c.expected.height);
        EXPECT_EQ(graphics_request.pixel_format, c.expected.pixel_format);
        EXPECT_EQ(graphics_request.depth, c.expected.depth);
    }
    graphics_request = {};
}

}  // namespace
