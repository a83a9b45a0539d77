/*
 * Checks how the EFI stub turns a loaded image's UTF-16 load options into a UTF-8 command line,
 * how it strips a boot-option record wrapped around them, and how it measures data into a TPM or
 * its CC counterpart. Each test builds a fake_firmware for the width under test, calls the stub
 * inside on_stub_side, then inspects what the fake recorded: live allocations, console text and
 * extend calls. Results leave the callback through captured variables. Tables of cases drive most
 * tests, with a new firmware per case so that console text and allocations do not carry over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/load_options.h"
#include "efi-stub/measurement.h"
#include "tests/efi/support/fake_measurement.h"
#include "tests/efi/support/guarded_memory.h"
#include "tests/efi/support/stub_side.h"

namespace {

// Low byte first, as UEFI stores it: 0x20AC is appended as AC 20.
void append16(std::vector<u8>& out, u16 v) {
    out.push_back(u8(v));
    out.push_back(u8(v >> 8));
}

// Adds no terminator, so the byte count is exactly twice the number of UTF-16 units. Lone
// surrogates and embedded NULs pass through unchanged.
std::vector<u8> bytes_of(const std::u16string& text) {
    std::vector<u8> out;
    for (char16_t c : text)
        append16(out, c);
    return out;
}

// An EFI_LOAD_OPTION record: attributes, description "Boot", a hard-drive-like node and the end node, then
// the optional data. path_list_length_delta makes the declared length disagree with the nodes.
std::vector<u8> load_option_record(u32 attributes, const std::vector<u8>& optional_data, int path_list_delta = 0) {
    // An 8-byte node (4-byte header, 4 data bytes) and the 4-byte end node, 12 bytes in all. Bytes
    // 2 and 3 of a node hold its length, low byte first.
    std::vector<u8> path = {0x04, 0x01, 8, 0, 1, 2, 3, 4, 0x7F, 0xFF, 4, 0};
    std::vector<u8> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(u8(attributes >> (8 * i)));
    // With a delta of 1 the record declares 13 path bytes while 12 follow; the nodes themselves
    // stay intact.
    append16(out, u16(path.size() + path_list_delta));
    for (char16_t c : std::u16string(u"Boot"))
        append16(out, c);
    // The description's NUL. The path therefore starts at offset 4 + 2 + 10 = 16 and the optional
    // data at 28, offsets that the damaged records in the unwrap test rely on.
    append16(out, 0);
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), optional_data.begin(), optional_data.end());
    return out;
}

// Fixture whose convert() runs one conversion and also checks, for every line returned, that the
// buffer is a live loader-data allocation of exactly the reported length.
class LoadOptions : public both_widths {
  protected:
    struct result {
        std::string line;  // up to the NUL
        int length;        // the allocated length reported
        bool null;
    };

    // Converts the options, which end where an inaccessible page begins.
    result convert(fake_firmware& fw, const std::vector<u8>& options) {
        guarded_bytes placed(options);
        auto image = fw.new_record<efi_loaded_image>();
        fw.write(image, EFI_MEMBER(load_options_size), options.size());
        fw.write(image, EFI_MEMBER(load_options), options.empty() ? 0 : placed.address());
        // A length of -1 cannot come from a conversion, so a length that was never reported shows
        // up as a mismatch.
        result r{"", -1, false};
        on_stub_side(fw, [&] {
            char* line = load_options_to_cmdline(image, &r.length);
            r.null = line == nullptr;
            if (line) {
                // Looked up with count first, because operator[] on the next lines would insert an
                // entry for an unknown address.
                EXPECT_EQ(fw.live.count(reinterpret_cast<u64>(line)), 1u);
                EXPECT_EQ(fw.live[reinterpret_cast<u64>(line)].size, u64(r.length));
                EXPECT_EQ(fw.live[reinterpret_cast<u64>(line)].memory_type, EFI_LOADER_DATA);
                // strnlen keeps the read inside the allocation. If there is no NUL, the string is
                // as long as the allocation and the next check fails.
                r.line = std::string(line, strnlen(line, r.length));
                EXPECT_LT(r.line.size(), size_t(r.length)) << "no NUL inside the allocation";
            }
        });
        return r;
    }
};

// The length is UTF-8 bytes plus the NUL: the accented "caf" case takes 3 + 2 + 1 + 3 bytes and 1
// more, so 10. A lone surrogate becomes the three-byte U+FFFD, except that an unpaired high one as
// the last unit is dropped, which leaves "ab" with length 3.
TEST_P(LoadOptions, Utf16BecomesUtf8UpToTheFirstNulOrLineFeed) {
    struct {
        std::u16string text;
        std::string line;
        int length;
    } cases[] = {
        {u"", "", 1},
        {u"root=/dev/sda quiet", "root=/dev/sda quiet", 20},
        {u"a b\nc d", "a b", 4},
        {std::u16string(u"ab\0cd", 5), "ab", 3},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac", 10},
        {u"\U0001F600!", "\xf0\x9f\x98\x80!", 6},
        {u"\xd800x", "\xef\xbf\xbdx", 5},
        {u"\xdc00", "\xef\xbf\xbd", 4},
        {u"ab\xd800", "ab", 3},
        // A lone high surrogate before the end counts three bytes that the conversion leaves unwritten.
        {u"a\xd800\nb", "a", 5},
        {std::u16string(u"a\xd800\0", 3), "a", 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        fake_firmware fw(GetParam());
        result r = convert(fw, bytes_of(c.text));
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(fw.console_ascii(), "");
    }
}

// Five bytes hold two whole units; the fifth must neither appear in the line nor make the stub
// read a sixth, which would lie on the inaccessible page.
TEST_P(LoadOptions, OddLastByteIsIgnored) {
    fake_firmware fw(GetParam());
    std::vector<u8> options = bytes_of(u"ab");
    options.push_back('c');
    EXPECT_EQ(convert(fw, options).line, "ab");
}

// At most 2047 bytes fit before the NUL. In the repeated words the blanks sit at offsets 5, 11 and
// so on; 2045 is the last one within the limit, so the line keeps the 2045 bytes before it. With
// no unquoted blank in reach nothing is kept, since half an argument could mean something else.
TEST_P(LoadOptions, OverlongLineIsCutAtTheLastUnquotedBlank) {
    std::u16string words;
    for (int i = 0; i < 400; ++i)
        words += u"xxxxx ";
    struct {
        std::u16string text;
        size_t length;
        const char* message;
    } cases[] = {
        {words, 2045, "EFI stub: ERROR: Command line is too long: truncated to 2045 bytes\r\n"},
        {u"\"" + words + u"\"", 0, "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        {std::u16string(2047, u'y'), 2047, ""},
        {std::u16string(2048, u'y'), 0, "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n"},
        // The blank at byte 2047 is still a cut; the 2048th byte is not.
        {std::u16string(2047, u'y') + u" z", 2047,
         "EFI stub: ERROR: Command line is too long: truncated to 2047 bytes\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.length);
        fake_firmware fw(GetParam());
        result r = convert(fw, bytes_of(c.text));
        EXPECT_EQ(r.line.size(), c.length);
        EXPECT_EQ(r.length, int(c.length + 1));
        // The inputs are plain ASCII, so narrowing each unit gives the expected bytes.
        EXPECT_EQ(r.line, std::string(c.text.begin(), c.text.begin() + c.length));
        EXPECT_EQ(fw.console_ascii(), c.message);
    }
}

TEST_P(LoadOptions, WholeLoadOptionRecordIsMeasuredThenUnwrappedWithWarningsOnce) {
    fake_firmware fw(GetParam());
    fake_measurement tpm(fw, fake_measurement::kind::tcg2);
    std::vector<u8> record = load_option_record(0x0109, bytes_of(u"quiet"));
    // An assertion rather than an expectation, as is the next one, which also guards the index
    // into extends.
    ASSERT_EQ(convert(fw, record).line, "quiet");
    ASSERT_EQ(tpm.extends.size(), 1u);
    EXPECT_EQ(tpm.extends[0].length, record.size()) << "the record is measured whole, before unwrapping";
    EXPECT_EQ(fw.console_ascii(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");

    // The same fake_firmware is kept for the second conversion, since a new one would stand for
    // another boot; clearing the text leaves only what that conversion prints.
    fw.console_text.clear();
    EXPECT_EQ(convert(fw, record).line, "quiet");
    EXPECT_EQ(fw.console_ascii(), "") << "each warning appears once per boot";
}

TEST_P(LoadOptions, EmptyOptionsAreNotMeasured) {
    fake_firmware fw(GetParam());
    fake_measurement tpm(fw, fake_measurement::kind::tcg2);
    EXPECT_EQ(convert(fw, {}).line, "");
    EXPECT_TRUE(tpm.extends.empty());
}

TEST_P(LoadOptions, AllocationFailureGivesNull) {
    fake_firmware fw(GetParam());
    fw.fail_allocations_from(0);
    // convert() skips its buffer checks for a null line, so the null flag and the empty live set
    // carry the result here.
    result r = convert(fw, bytes_of(u"quiet"));
    EXPECT_TRUE(r.null);
    EXPECT_TRUE(fw.live.empty());
}

// A well-formed record moves the pointer to its optional data and shrinks the size to match, or
// gives null and 0 when there is none. Anything else must leave both as they were, so that the
// bytes are still usable as plain text. The size column counts only for unwrapped cases.
TEST_P(LoadOptions, UnwrapTakesOnlyWellFormedRecords) {
    const std::vector<u8> data = bytes_of(u"abcde");
    struct {
        const char* what;
        std::vector<u8> options;
        bool unwrapped;
        u32 size;
    } cases[] = {
        {"attributes 0x0109", load_option_record(0x0109, data), true, 10},
        {"attributes 0x0001", load_option_record(0x0001, data), true, 10},
        {"attributes 0x0003 (bit 1)", load_option_record(0x0003, data), false, 0},
        {"attributes 0x2000", load_option_record(0x2000, data), false, 0},
        {"no optional data", load_option_record(1, {}), true, 0},
        {"path list one byte longer than its nodes", load_option_record(1, data, 1), false, 0},
        {"path list one byte shorter than its nodes", load_option_record(1, data, -1), false, 0},
        {"five bytes", {1, 0, 0, 0, 4}, false, 0},
        {"description without its NUL",
         [] {
             // Eight bytes: the fixed 6-byte head and one letter. A scan for the NUL that ignored
             // the size would run onto the inaccessible page.
             std::vector<u8> r = {1, 0, 0, 0, 4, 0};
             append16(r, 'B');
             return r;
         }(),
         false, 0},
        {"node longer than what is left",
         [&] {
             std::vector<u8> r = load_option_record(1, {});
             // The low length byte of the end node, which now claims 8 bytes where 4 remain.
             r[r.size() - 2] = 8;
             return r;
         }(),
         false, 0},
        {"node shorter than its header",
         [&] {
             std::vector<u8> r = load_option_record(1, data);
             // Offset 16 + 2 is the first node's low length byte. A length of 2 is less than the
             // 4-byte node header itself.
             r[18] = 2;
             return r;
         }(),
         false, 0},
        {"plain text", bytes_of(u"initrd=\\a.img quiet"), false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        guarded_bytes placed(c.options);
        const void* options = reinterpret_cast<const void*>(placed.address());
        u32 size = u32(c.options.size());
        on_stub_side(fw, [&] { unwrap_load_option(&options, &size); });
        if (c.unwrapped) {
            EXPECT_EQ(size, c.size);
            // The optional data is the record's tail, so its address is the record's end minus its
            // size: 38 bytes with 10 of data gives offset 28.
            if (c.size)
                EXPECT_EQ(options, reinterpret_cast<const void*>(placed.address() + c.options.size() - c.size));
            else
                EXPECT_EQ(options, nullptr);
        } else {
            EXPECT_EQ(size, c.options.size());
            EXPECT_EQ(options, reinterpret_cast<const void*>(placed.address()));
        }
    }
}

using Measurement = both_widths;

TEST_P(Measurement, TaggedEventGoesToPcrNineWithItsTag) {
    struct {
        u32 event;
        u32 tag;
        std::string text;
    } cases[] = {
        {TAGGED_EVENT_INITRD, 0x8F3B22EC, std::string("Orvek initrd", 13)},
        {TAGGED_EVENT_LOAD_OPTIONS, 0x8F3B22ED, std::string("LOADED_IMAGE::LoadOptions", 26)},
    };
    for (auto kind : {fake_measurement::kind::tcg2, fake_measurement::kind::cc}) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.text + (kind == fake_measurement::kind::cc ? " via CC" : " via TCG2"));
            fake_firmware fw(GetParam());
            fake_measurement m(fw, kind);
            // The register index the CC fake hands back for a PCR. It differs from 9 so that the
            // header shows whether the mapped value was used.
            m.mr_index = 3;
            efi_status status = EFI_ABORTED;
            // The address needs more than 32 bits and the length more than 16, so a truncation of
            // either would show. Starting from EFI_ABORTED keeps a callback that never ran from
            // passing as success.
            on_stub_side(fw, [&] { status = measure_tagged_data(0x123456789, 0x10000, c.event); });
            EXPECT_EQ(status, EFI_SUCCESS);
            ASSERT_EQ(m.extends.size(), 1u);
            EXPECT_EQ(m.extends[0].flags, 0u);
            EXPECT_EQ(m.extends[0].data, 0x123456789u);
            EXPECT_EQ(m.extends[0].length, 0x10000u);
            tagged_event_header h;
            // 26 bytes come before the text: the 4-byte size, the 14-byte header and 8 bytes for
            // the tag and data size. The initrd event is thus 26 + 13 = 39 bytes. Asserted because
            // the copy below reads from this buffer.
            ASSERT_EQ(m.extends[0].event.size(), 26 + c.text.size());
            std::memcpy(&h, m.extends[0].event.data(), sizeof h);
            EXPECT_EQ(h.size, 26 + c.text.size());
            EXPECT_EQ(h.header_size, 14u);
            EXPECT_EQ(h.header_version, 1u);
            EXPECT_EQ(h.pcr_index, kind == fake_measurement::kind::cc ? 3u : 9u);
            EXPECT_EQ(h.event_type, 6u);
            EXPECT_EQ(h.tagged_event_id, c.tag);
            EXPECT_EQ(h.tagged_event_data_size, c.text.size());
            EXPECT_EQ(std::string(m.extends[0].event.begin() + 26, m.extends[0].event.end()), c.text);
            if (kind == fake_measurement::kind::cc) {
                EXPECT_EQ(m.mapped_pcrs, std::vector<u32>{9});
            }
            EXPECT_TRUE(fw.live.empty()) << "the event record was freed";
            EXPECT_EQ(fw.console_ascii(), "");
        }
    }
}

// A missing protocol is returned without a warning, while a failure after one was found is both
// printed and returned. In the last row the CC mapping is set to fail, so success proves that TCG2
// was used and CC was not consulted.
TEST_P(Measurement, FailuresAreWarnedAndReturned) {
    const efi_status DEVICE = EFI_DEVICE_ERROR;
    struct {
        const char* what;
        bool tpm, cc;
        efi_status extend, map;
        bool no_pool;
        efi_status expected;
        const char* message;
    } cases[] = {
        {"no protocol", false, false, 0, 0, false, EFI_UNSUPPORTED, ""},
        {"TCG2 extend fails", true, false, DEVICE, 0, false, DEVICE,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {"CC map fails", false, true, 0, DEVICE, false, DEVICE,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {"no pool", true, false, 0, 0, true, EFI_OUT_OF_RESOURCES,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000009\r\n"},
        {"TCG2 wins over CC", true, true, 0, DEVICE, false, EFI_SUCCESS, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        // Held by pointer so that a protocol exists only in the cases that ask for it; both stay
        // alive until the checks are done.
        std::unique_ptr<fake_measurement> tpm, cc;
        if (c.tpm) {
            tpm = std::make_unique<fake_measurement>(fw, fake_measurement::kind::tcg2);
            tpm->extend_status = c.extend;
        }
        if (c.cc) {
            cc = std::make_unique<fake_measurement>(fw, fake_measurement::kind::cc);
            cc->map_status = c.map;
        }
        if (c.no_pool)
            fw.fail_allocations_from(0);
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] { status = measure_tagged_data(0x1000, 1, TAGGED_EVENT_LOAD_OPTIONS); });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(fw.console_ascii(), c.message);
        // The event record must not outlive the call, even when the mapping or the extend fails.
        EXPECT_TRUE(fw.live.empty());
    }
}

// Parameterised tests run only once their suite is instantiated, so a new suite in this file needs
// its own line here.
INSTANTIATE_FOR_BOTH_WIDTHS(LoadOptions);
INSTANTIATE_FOR_BOTH_WIDTHS(Measurement);

}  // namespace
