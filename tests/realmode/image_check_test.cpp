/*
 * Tests the two checks the setup makes on the kernel image: whether RAM exists where it will run,
 * and whether the loader brought in all of it. The memory tests fill the boot parameters with an
 * E820 map or with the older size fields and look at the first address without RAM. The load tests
 * script the BIOS extended-memory copy, through which the check reads a marker near the end of the
 * image. Failures must print a message and halt, seen here as a boot_halted exception.
 */
#include <cstring>
#include <map>
#include <string>

#include "arch/x86/boot/compressed/image_layout.h"
#include "arch/x86/boot/image_check.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"
#include "tests/support/halt_catcher.h"

namespace {

constexpr u64 MiB = 0x100000;

class ImageCheck : public realmode_test {
  protected:
    // Appends to the map in call order, unsorted, and takes other kinds too. The list grows until
    // reset_setup_state empties it.
    void usable(u64 base, u64 length, u32 kind = E820_KIND_USABLE) {
        setup_boot_params.e820_ranges[setup_boot_params.e820_count++] = {base, length, kind};
    }
    // A BIOS whose extended-memory copy reads 32-bit words from `words` (0 where nothing is placed).
    void copy_from(const std::map<u32, u32>& words) {
        // The map is captured by value because the handler outlives the caller's argument.
        bios.on_ah(BIOS_SYSTEM, 0x87, [words](bios_register_block& r) {
            const bios_copy_descriptor& from = setup_high_copy.high_copy_table.slot[BIOS_COPY_SOURCE];
            // The descriptor splits the 32-bit source address into bits 0-15, 16-23 and 24-31.
            u32 address = from.base_low | u32{from.base_mid} << 16 | u32{from.base_high} << 24;
            // CX counts 16-bit words, so 2 asks for the four bytes of one marker.
            EXPECT_EQ(r.cx(), 2);
            auto it = words.find(address);
            // The answer goes straight into the word the check reads; the destination descriptor
            // is not consulted.
            setup_high_copy.high_copy_word = it == words.end() ? 0 : it->second;
            r.set_ah(0);
            set_carry(r, false);
        });
    }
    boot_header& hdr() { return setup_boot_params.hdr; }
};

// A result equal to the end means that no gap was found. In the out-of-order case the second range
// carries the search from 16 to 20 MiB and only then does the first one help, so a single pass
// over the map is not enough. The range to the top has base + length = 2^64, which wraps to 0 in
// 64 bits. Sizes without a map count from 1 MiB: 22 MiB of E801 memory ends at 23 MiB. With
// nothing known, the answer is the end, so the boot is not refused.
TEST_F(ImageCheck, FindsTheFirstAddressNoUsableRangeHolds) {
    struct {
        const char* name;
        std::vector<e820_range> ranges;
        u32 e801_kib, e88_kib;
        u64 start, end, expected;
    } cases[] = {
        {"OneRangeCoversIt", {{MiB, 63 * MiB, E820_KIND_USABLE}}, 0, 0, 16 * MiB, 24 * MiB, 24 * MiB},
        {"RamEndsShort", {{MiB, 22 * MiB, E820_KIND_USABLE}}, 0, 0, 16 * MiB, 24 * MiB, 23 * MiB},
        {"AdjoiningRangesOutOfOrder",
         {{20 * MiB, 8 * MiB, E820_KIND_USABLE}, {MiB, 19 * MiB, E820_KIND_USABLE}},
         0,
         0,
         16 * MiB,
         24 * MiB,
         24 * MiB},
        {"AReservedHole",
         {{MiB, 17 * MiB, E820_KIND_USABLE},
          {18 * MiB, MiB, E820_KIND_RESERVED},
          {19 * MiB, 9 * MiB, E820_KIND_USABLE}},
         0,
         0,
         16 * MiB,
         24 * MiB,
         18 * MiB},
        {"NothingAtTheStart", {{MiB, 14 * MiB, E820_KIND_USABLE}}, 0, 0, 16 * MiB, 24 * MiB, 16 * MiB},
        {"ARangeToTheTopOfTheAddressSpace",
         {{MiB, ~u64{0} - MiB + 1, E820_KIND_USABLE}},
         0,
         0,
         16 * MiB,
         24 * MiB,
         24 * MiB},
        {"E801SizeWithoutAMap", {}, 22 * 1024, 0, 16 * MiB, 24 * MiB, 23 * MiB},
        {"The88hSizeWhenLarger", {}, 0, 63 * 1024, 16 * MiB, 24 * MiB, 24 * MiB},
        {"NothingKnown", {}, 0, 0, 16 * MiB, 24 * MiB, 24 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the ranges of earlier cases would stay in the map and fill the gaps.
        reset_setup_state();
        for (const auto& r : c.ranges)
            usable(r.range_base, r.range_length, r.range_kind);
        setup_boot_params.mem_above_1m_kib = c.e801_kib;
        setup_boot_params.screen_info.ext_mem_kib = static_cast<u16>(c.e88_kib);
        EXPECT_EQ(first_address_without_ram(c.start, c.end), c.expected);
    }
}

TEST_F(ImageCheck, TooLittleMemoryNamesTheRangeAndHalts) {
    hdr().entry32_address = 0x100000;
    hdr().image_alignment = 0x200000;
    hdr().inplace_size = 0x85d000;
    // RAM ends at 1 + 22 = 23 MiB, or 0x01700000. The entry rounded up to the alignment is only 2
    // MiB, yet the expected range starts at 16 MiB; its last byte is 0x01000000 + 0x85d000 - 1 =
    // 0x0185cfff.
    usable(MiB, 22 * MiB);
    EXPECT_THROW(check_memory_for_image(), boot_halted);
    EXPECT_EQ(bios.teletype(),
              "Not enough memory to boot: the image needs RAM from 0x01000000 to 0x0185cfff, and has none at "
              "0x01700000.\r\n");

    reset_setup_state();
    bios.clear();
    // The reset cleared the header too, so its fields are set again.
    hdr().entry32_address = 0x100000;
    hdr().image_alignment = 0x200000;
    hdr().inplace_size = 0x85d000;
    // Now RAM ends at 25 MiB, 0x01900000, beyond the image's end at 0x0185d000.
    usable(MiB, 24 * MiB);
    check_memory_for_image();
    EXPECT_EQ(bios.teletype(), "");
}

TEST_F(ImageCheck, AMissingLoadMarkerStopsTheBootWithAMessage) {
    hdr().entry32_address = 0x100000;
    hdr().image_paragraphs = 0x940;
    // The size is in 16-byte paragraphs: 0x940 * 16 = 0x9400 bytes, with the marker at the start
    // of the tail.
    const u32 marker_at = 0x100000 + 0x9400 - IMAGE_TAIL_SIZE;
    struct {
        const char* name;
        std::map<u32, u32> memory;
        bool halts;
    } cases[] = {
        {"WholeLoad", {{marker_at, IMAGE_LOAD_MARKER}}, false},
        {"CutShort", {{marker_at - 0x200, IMAGE_LOAD_MARKER}}, true},
        {"SomethingElseThere", {{marker_at, 0x12345678}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears only the calls and the text; copy_from then replaces the handler of the case
        // before.
        bios.clear();
        copy_from(c.memory);
        if (c.halts) {
            EXPECT_THROW(check_image_loaded_whole(), boot_halted);
            EXPECT_EQ(bios.teletype(), "Boot image is truncated: the loader did not load it whole.\r\n");
        } else {
            check_image_loaded_whole();
            EXPECT_EQ(bios.teletype(), "");
        }
    }
}

TEST_F(ImageCheck, ABiosThatCannotCopyLeavesTheQuestionOpen) {
    hdr().entry32_address = 0x100000;
    hdr().image_paragraphs = 0x940;
    // A failed copy proves nothing about the image, so the check must return silently and let the
    // boot go on.
    check_image_loaded_whole();  // no handler: the copy fails with the carry set
    EXPECT_EQ(bios.teletype(), "");
}

}  // namespace
