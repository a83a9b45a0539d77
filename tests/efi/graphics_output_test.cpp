/*
 * Drives the stub's framebuffer set-up against fake GOP adapters and checks which adapter and mode
 * it settles on and what it writes into screen_info. A test builds a firmware, attaches adapters,
 * may parse an efifb option, and then calls the fixture's run(), which does the set-up on the stub
 * side and returns status and record. The option has to be parsed before run(), because it reaches
 * the set-up as shared state and not as an argument.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/graphics_output.h"
#include "efi-stub/graphics_request.h"
#include "tests/efi/support/fake_graphics.h"
#include "tests/efi/support/stub_side.h"

namespace {

const efi_pixel_bitmask RGB565 = {0xF800, 0x07E0, 0x001F, 0};
const efi_pixel_bitmask RGB888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};  // spans 24 bits

class GraphicsOutput : public both_widths {
  protected:
    struct result {
        efi_status status;
        screen_info si;
    };
    // Runs the set-up over every GOP handle of the firmware, on a screen_info filled with 0xEE.
    result run(fake_firmware& fw, u64 handles) {
        result r{EFI_ABORTED, {}};
        on_stub_side(fw, [&] {
            screen_info si;
            std::memset(&si, 0xEE, sizeof si);
            // The list size is in bytes and a handle is one firmware word: two adapters take 8
            // bytes with 4-byte words and 16 with 8-byte words.
            r.status = configure_graphics_output(&si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handles * fw.word_size());
            r.si = si;
        });
        EXPECT_TRUE(fw.live.empty()) << "handle list and mode records freed";
        EXPECT_TRUE(fw.ledger_faults.empty());
        return r;
    }
};

TEST_P(GraphicsOutput, ScreenInfoDescribesTheModeInEachPixelFormat) {
    struct {
        const char* what;
        efi_graphics_output_mode_information mode;
        u64 base;
        // Stride is in bytes and comes from the pixels per scan line, not from the width: 1040
        // pixels of 4 bytes give 4160 for a 1024-wide mode, and 808 of 2 bytes give 1616.
        u16 bpp, stride;
        u8 layout[8];  // red bits, shift, green, blue, spare
        // A base above 4 GiB is split: 0x3800000000 leaves 0 in the low half and 0x38 in the high
        // half, and adds bit 1 to caps, making 3.
        u32 caps, base_hi;
    } cases[] = {
        {"BGR", gop_mode(1280, 800, 1), 0xC0000000, 32, 5120, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0},
        {"RGB", gop_mode(1024, 768, 0, {}, 1040), 0x80000000, 32, 4160, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0},
        {"bit masks 565", gop_mode(800, 600, 2, RGB565, 808), 0xD0000000, 16, 1616, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0},
        {"above 4 GiB", gop_mode(640, 480, 1), 0x3800000000, 32, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 3, 0x38},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        fake_gop gop(fw, {c.mode}, 0, true, c.base);
        auto r = run(fw, 1);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        screen_info expected;
        // Starts from the same fill as run(), so the comparison at the end fails if the set-up
        // skips a field assigned here or writes to any other.
        std::memset(&expected, 0xEE, sizeof expected);
        expected.video_kind = 0x70;
        expected.gfx_width = u16(c.mode.horizontal_resolution);
        expected.gfx_height = u16(c.mode.vertical_resolution);
        expected.gfx_bpp = c.bpp;
        expected.gfx_base_lo = u32(c.base);
        expected.gfx_base_hi = c.base_hi;
        expected.gfx_caps = c.caps;
        expected.gfx_page_count = 1;
        expected.gfx_stride = c.stride;
        expected.gfx_size = u32(c.stride) * expected.gfx_height;
        // Copies the eight layout bytes in one go, which relies on the fields from red_bits on
        // being single bytes in the table's order.
        std::memcpy(&expected.red_bits, c.layout, 8);
        EXPECT_EQ(std::memcmp(&expected, &r.si, sizeof expected), 0);
    }
}

TEST_P(GraphicsOutput, AdapterOnTheConsoleWinsUnlessItIsBltOnly) {
    struct {
        const char* what;
        bool first_console, second_console;
        // Format 3 is blt-only: such an adapter has no linear framebuffer to describe, so being on
        // the console does not help it.
        u32 first_format;
        int chosen;  // 0, 1, or -1 for none
    } cases[] = {
        {"second on the console", false, true, 1, 1},
        {"none on the console: the first", false, false, 1, 0},
        {"blt-only on the console is passed over", true, false, 3, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        fake_gop a(fw, {gop_mode(800, 600, c.first_format)}, 0, c.first_console, 0xA0000000);
        fake_gop b(fw, {gop_mode(1024, 768, 1)}, 0, c.second_console, 0xB0000000);
        auto r = run(fw, 2);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.si.gfx_base_lo, c.chosen == 0 ? 0xA0000000u : 0xB0000000u);
    }
}

TEST_P(GraphicsOutput, NoUsableAdapterOrListWritesNothing) {
    struct {
        const char* what;
        int fail_allocation;  // -1 none
        bool locate_fails;
        efi_status status;
    } cases[] = {
        {"only blt-only adapters", -1, false, EFI_NOT_FOUND},
        {"no pool for the list", 0, false, EFI_OUT_OF_RESOURCES},
        {"handles not listed", -1, true, EFI_DEVICE_ERROR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        // The adapter is blt-only in every row; the injected failures come before its mode is
        // looked at, so their own status is what returns.
        fake_gop a(fw, {gop_mode(800, 600, 3)}, 0, true);
        if (c.fail_allocation >= 0)
            fw.fail_allocations_from(c.fail_allocation);
        if (c.locate_fails)
            fw.set(fw.boot_services, EFI_MEMBER(locate_handle),
                   [](u32, const efi_guid*, void*, u64*, void*) -> efi_status { return EFI_DEVICE_ERROR; });
        auto r = run(fw, 1);
        EXPECT_EQ(r.status, c.status);
        screen_info untouched;
        std::memset(&untouched, 0xEE, sizeof untouched);
        EXPECT_EQ(std::memcmp(&untouched, &r.si, sizeof untouched), 0);
    }
}

// Modes of one adapter for the mode requests: 0 800x600 BGR (current), 1 1024x768 RGB, 2 1024x768 masks of
// 24 bits, 3 1920x1080 masks of 24 bits, 4 1920x1080 BGR, 5 1920x1080 blt-only, 6 1920x1080 BGR.
std::vector<efi_graphics_output_mode_information> request_modes() {
    // Tests refer to these modes by index, and some append modes from 7 on, so a new one in the
    // middle would shift the expected numbers.
    return {gop_mode(800, 600, 1),           gop_mode(1024, 768, 0),  gop_mode(1024, 768, 2, RGB888),
            gop_mode(1920, 1080, 2, RGB888), gop_mode(1920, 1080, 1), gop_mode(1920, 1080, 3),
            gop_mode(1920, 1080, 1)};
}

// A request that cannot be met is reported on the console, but the status stays EFI_SUCCESS and
// mode 0 is kept and described. Where several modes fit, the first is taken: 1024x768 gives mode
// 1, while the suffix -24 rules that out and gives mode 2. For auto the largest size wins, then
// the greater depth: mode 4 beats mode 3 by 32 bits to 24, and mode 6 only ties. Index 7 is one
// past the last mode.
TEST_P(GraphicsOutput, RequestedModesAreFoundOrReported) {
    struct {
        const char* option;
        u32 mode;
        const char* message;
    } cases[] = {
        {"", 0, ""},
        {"mode=1", 1, ""},
        {"mode=0", 0, ""},
        {"mode=7", 0, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=5", 0, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
        {"1024x768", 1, ""},
        {"1024x768-24", 2, ""},
        {"1024x768-bgr", 0, "EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"800x600", 0, ""},
        {"1920x1080-bgr", 4, ""},
        {"auto", 4, ""},
        {"640x480", 0, "EFI stub: ERROR: Couldn't find requested mode\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.option);
        fake_firmware fw(GetParam());
        fake_gop gop(fw, request_modes(), 0, true);
        parse_efifb_option(c.option);
        auto r = run(fw, 1);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(gop.current(), c.mode);
        EXPECT_EQ(r.si.gfx_width, gop.modes[c.mode].horizontal_resolution);
        EXPECT_EQ(fw.console_ascii(), c.message);
    }
}

TEST_P(GraphicsOutput, AutoKeepsTheCurrentModeOnATieAndSkipsFailedQueries) {
    fake_firmware fw(GetParam());
    auto modes = request_modes();
    modes.push_back(gop_mode(2560, 1600, 1));  // 7: the largest of all, but its query fails
    // Starts in mode 6, which equals mode 4 in size and depth; in the test above, where mode 0 is
    // current, the same request moves to mode 4.
    fake_gop gop(fw, modes, 6, true);
    gop.failing_queries = {0, 7};
    parse_efifb_option("auto");
    auto r = run(fw, 1);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(gop.modes_set.empty()) << "mode 6 ties with mode 4 and stays; mode 7 gave no answer";
    EXPECT_EQ(r.si.gfx_width, 1920);

    fake_firmware fw2(GetParam());
    fake_gop query_fails(fw2, request_modes(), 0, true);
    query_fails.failing_queries = {1};
    parse_efifb_option("mode=1");
    run(fw2, 1);
    EXPECT_EQ(fw2.console_ascii(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(query_fails.current(), 0u);
}

TEST_P(GraphicsOutput, FailedSetModeDescribesTheModeThatStayed) {
    fake_firmware fw(GetParam());
    fake_gop gop(fw, request_modes(), 0, true);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    parse_efifb_option("mode=1");
    auto r = run(fw, 1);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    // The attempt is logged even though it is refused, which shows that the switch was tried once
    // before the 800-wide mode 0 was described.
    EXPECT_EQ(gop.modes_set, std::vector<u32>{1});
    EXPECT_EQ(r.si.gfx_width, 800);
    EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: Failed to set requested mode\r\n");
}

TEST_P(GraphicsOutput, ListShowsEveryModeAndWaitsForAKey) {
    for (bool key_fails : {false, true}) {
        SCOPED_TRACE(key_fails ? "key read fails" : "timeout");
        fake_firmware fw(GetParam());
        auto modes = request_modes();
        modes.push_back(gop_mode(640, 480, 4));           // 7: no format of the list
        modes.push_back(gop_mode(400, 300, 0xFFFFFFFF));  // 8: compared as -1, usable
        fake_gop gop(fw, modes, 0, true);
        gop.modes.push_back(gop_mode(320, 200, 9));
        gop.failing_queries = {6};
        if (key_fails)
            fw.set(fw.boot_services, EFI_MEMBER(wait_for_event),
                   [](u64, void*, u64*) -> efi_status { return EFI_DEVICE_ERROR; });
        parse_efifb_option("list");
        // Ten modes; the record says nine, so the last one is never queried.
        auto r = run(fw, 1);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        EXPECT_TRUE(gop.modes_set.empty());
        // Mode 6 has no line because its query failed. Modes 7 and 8 both print xxx, but only
        // format 4 is marked unusable: 0xFFFFFFFF compares as -1, below blt-only's 3.
        std::string expected =
            "Available graphics modes are 0-8\r\n"
            "  * = current mode\r\n  - = unusable mode\r\n"
            "Mode   0 * : Resolution 800x600-bgr\r\n"
            "Mode   1   : Resolution 1024x768-rgb\r\n"
            "Mode   2   : Resolution 1024x768-24\r\n"
            "Mode   3   : Resolution 1920x1080-24\r\n"
            "Mode   4   : Resolution 1920x1080-bgr\r\n"
            "Mode   5  -: Resolution 1920x1080-blt\r\n"
            "Mode   7  -: Resolution 640x480-xxx\r\n"
            "Mode   8   : Resolution 400x300-xxx\r\n"
            "\r\nPress any key to continue (or wait 10 seconds)\r\n";
        if (key_fails)
            expected += "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
        EXPECT_EQ(fw.console_ascii(), expected);
        // When the event wait fails, the stub stalls for the ten seconds itself, 10 * 1000000
        // microseconds; a wait that works needs no stall.
        EXPECT_EQ(fw.stalled_microseconds, key_fails ? 10000000u : 0u);
    }
}

// Depth for format 2 runs from the lowest to the highest bit set in any mask: 0x0F00 and 0x0001
// join to 0x0F01, bits 0 to 11, so 12 although only five bits are set. The other formats give 32
// whatever the masks hold, as format 1 with RGB565 shows.
TEST(PixelDepth, SpansOfMasksAndTheFixedFormats) {
    struct {
        u32 format;
        efi_pixel_bitmask masks;
        u8 depth;
    } cases[] = {
        {0, {}, 32},     {1, RGB565, 32},      {2, RGB565, 16},
        {2, RGB888, 24}, {2, {0, 0, 0, 0}, 0}, {2, {0x0F00, 0, 0x0001, 0}, 12},
        {3, {}, 32},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(pixel_depth(c.format, c.masks), c.depth);
    }
    EXPECT_EQ(mask_bits(0).bits, 0);
    EXPECT_EQ(mask_bits(0x07E0).shift, 5);
    EXPECT_EQ(mask_bits(0x07E0).bits, 6);
    EXPECT_EQ(mask_bits(0x8001).bits, 16) << "the span, not the count of set bits";
}

INSTANTIATE_FOR_BOTH_WIDTHS(GraphicsOutput);

}  // namespace
