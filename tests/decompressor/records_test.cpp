/*
 * Checks the layout of the boot parameter records and the clearing of bytes the boot loader may
 * have left as garbage. Sanitising is tested byte by byte on a filled record, the keep list is
 * tested for overlaps, and the remaining tests hold field offsets and sizes to fixed numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "asm/boot_params_offsets.h"

namespace {

boot_params filled_with(std::uint8_t byte) {
    boot_params bp;
    std::memset(&bp, byte, sizeof bp);
    return bp;
}

TEST(BootParamsSanitise, ClearsExactlyTheBytesOutsideTheKeepList) {
    boot_params bp = filled_with(0xa5);
    bp.uncleared_flag = 1;
    // The scratch record gets a third value, so bytes leaking from it differ both from kept ones
    // (0xa5) and from cleared ones (0).
    boot_params scratch = filled_with(0x5a);
    sanitize_boot_params(bp, scratch);

    // Both ends are inclusive; 0x1eb to 0x1eb is a single byte.
    struct range {
        unsigned first, last;
    };
    const std::vector<range> cleared = {{0x054, 0x057}, {0x070, 0x07f}, {0x0c0, 0x13b}, {0x140, 0x1bf}, {0x1eb, 0x1eb},
                                        {0x1ed, 0x1f0}, {0x26c, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff}};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&bp);
    for (unsigned i = 0; i < sizeof bp; ++i) {
        bool zero = false;
        for (const range& r : cleared)
            zero |= i >= r.first && i <= r.last;
        EXPECT_EQ(bytes[i], zero ? 0x00 : 0xa5) << "byte 0x" << std::hex << i;
    }
    EXPECT_EQ(bp.uncleared_flag, 0);
    EXPECT_EQ(bp.rsdp_address, 0u);
    EXPECT_EQ(bp.cmdline_addr_hi, 0u);
}

TEST(BootParamsSanitise, KeepListCoversEveryKeptFieldOnce) {
    // The 20 ranges never overlap, so list order cannot matter for the result.
    std::vector<int> owners(sizeof(boot_params), 0);
    for (const auto& keep : boot_params_keep_list)
        for (unsigned i = 0; i < keep.keep_length; ++i)
            ++owners[keep.keep_offset + i];
    for (unsigned i = 0; i < owners.size(); ++i)
        EXPECT_LE(owners[i], 1) << "byte 0x" << std::hex << i;
    EXPECT_EQ(owners[offsetof(boot_params, secure_boot_state)], 1);
    // The last byte of the 128th entry, 0x2d0 + 2559 = 0xccf, which directly precedes the cleared
    // range starting at 0xcd0.
    EXPECT_EQ(owners[offsetof(boot_params, e820_ranges) + 20 * 127 + 19], 1);
}

TEST(BootRecords, E820EntriesAreTwentyBytesApart) {
    boot_params bp{};
    auto base = reinterpret_cast<std::uintptr_t>(&bp);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&bp.e820_ranges[1]) - base, 0x2d0u + 20);
    // 128 entries of 20 bytes take 0xa00 bytes, and 0x2d0 + 0xa00 = 0xcd0. Entries padded to 24
    // bytes would fail here.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&bp.e820_ranges[127] + 1) - base, 0xcd0u);
}

TEST(BootRecords, CommandLineAddressJoinsBothHalves) {
    boot_params bp{};
    EXPECT_EQ(boot_params_cmdline_address(bp), 0u);
    // The low half has its top bit set, so a sign-extending join would spoil the high half.
    bp.hdr.cmdline_addr_lo = 0x89abcdef;
    bp.cmdline_addr_hi = 0x1;
    EXPECT_EQ(boot_params_cmdline_address(bp), 0x189abcdefull);
}

// Assembly code cannot use offsetof and relies on these constants, so a layout change that leaves
// them behind must fail here.
TEST(BootRecords, GeneratedAssemblyOffsetsMatchTheRecords) {
    EXPECT_EQ(BOOT_PARAMS_SIZE, sizeof(boot_params));
    EXPECT_EQ(BP_e820_count, offsetof(boot_params, e820_count));
    EXPECT_EQ(BP_scratch_word, 0x1e4);
    EXPECT_EQ(BP_image_alignment, 0x230);
    EXPECT_EQ(BP_inplace_size, 0x260);
    EXPECT_EQ(BP_setup_data_head, 0x250);
    EXPECT_EQ(BP_loader_flags, 0x211);
    EXPECT_EQ(BP_cmdline_addr_lo, 0x228);
    EXPECT_EQ(E820_RANGE_SIZE, 20);
    EXPECT_EQ(SD_item_len, 0x0c);
    EXPECT_EQ(ISB_output_len, 0x14);
}

}  // namespace
