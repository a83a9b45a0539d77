/*
 * Checks how alloc_pages_below turns a byte size and an address limit into an AllocatePages
 * request, and that free_stub_pages undoes it. The first two tests replace the firmware call to
 * see the request, or to see that none was made; the last uses the fake's own allocator and its
 * ledger. All run at both firmware widths.
 */
#include <gtest/gtest.h>

#include <vector>

#include "efi-stub/stub_pages.h"
#include "tests/efi/support/stub_side.h"

namespace {

using StubPages = both_widths;

// What AllocatePages is asked for, for a size and a limit.
TEST_P(StubPages, LimitBecomesTheLastByteOfTheHighestWholePage) {
    bool x64 = GetParam() == firmware_width::x64;
    // The limit is rounded down to the end of a whole page: the page holding 0x12345678 ends at
    // 0x12345FFF, which is too high, so 0x12344FFF is asked for. 32-bit firmware gets at most
    // 0xFFFFFFFF.
    struct {
        u64 size, limit;
        u64 pages, asked;
    } cases[] = {
        {1, ~u64{0}, 1, x64 ? ~u64{0} : 0xFFFFFFFF},
        {4096, 0x7FFFFFFF, 1, 0x7FFFFFFF},
        {4097, 0x12345678, 2, 0x12344FFF},
        {0x300000, 0x1FFFFFFFF, 0x300, x64 ? u64{0x1FFFFFFFF} : u64{0xFFFFFFFF}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.limit);
        fake_firmware fw(GetParam());
        u64 pages = 0, asked = 0;
        fw.set(fw.boot_services, EFI_MEMBER(allocate_pages),
               [&](u32 type, u32 memory_type, u64 n, efi_u64* memory) -> efi_status {
                   EXPECT_EQ(type, EFI_ALLOCATE_MAX_ADDRESS);
                   EXPECT_EQ(memory_type, EFI_LOADER_DATA);
                   pages = n;
                   // The same variable carries the limit in and the address out, so it is read
                   // before it is overwritten.
                   asked = memory->value;
                   memory->value = 0x5000;
                   return EFI_SUCCESS;
               });
        u64 address = 0;
        on_stub_side(fw, [&] { EXPECT_EQ(alloc_pages_below(c.size, &address, c.limit), EFI_SUCCESS); });
        EXPECT_EQ(pages, x64 ? c.pages : u64(u32(c.pages)));
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(address, 0x5000u);
    }
}

TEST_P(StubPages, SizesAndLimitsThatCannotFitAreRefusedBeforeTheFirmware) {
    bool x64 = GetParam() == firmware_width::x64;
    // A limit below 0xFFF leaves no room for even one page.
    struct {
        u64 size, limit;
        efi_status status;  // x64; ia32 refuses every case
    } cases[] = {
        {16, 0, EFI_OUT_OF_RESOURCES},
        {16, 0xFFE, EFI_OUT_OF_RESOURCES},
        {u64{1} << 32, ~u64{0}, EFI_NOT_FOUND},  // the x64 fake has no such room; the count reached it whole
        {~u64{0}, ~u64{0}, EFI_NOT_FOUND},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        fake_firmware fw(GetParam());
        u64 pages = 0;
        fw.set(fw.boot_services, EFI_MEMBER(allocate_pages), [&](u32, u32, u64 n, efi_u64*) -> efi_status {
            pages = n;
            return EFI_NOT_FOUND;
        });
        // Must survive a refusal unchanged.
        u64 address = 0x1234;
        efi_status expected = x64 || c.size < 4096 ? c.status : EFI_OUT_OF_RESOURCES;
        on_stub_side(fw, [&] { EXPECT_EQ(alloc_pages_below(c.size, &address, c.limit), expected); });
        // Rounds up without adding to the size first, which would wrap for ~0: here that gives
        // 2^52 pages.
        EXPECT_EQ(pages, expected == EFI_NOT_FOUND ? c.size / 4096 + (c.size % 4096 != 0) : 0);
        EXPECT_EQ(address, 0x1234u);
    }
}

TEST_P(StubPages, FreeingGivesBackTheWholePagesAndNothingForZero) {
    fake_firmware fw(GetParam());
    on_stub_side(fw, [&] {
        u64 address = 0;
        // 5000 bytes take two pages. A failed ASSERT leaves only this lambda, not the test.
        ASSERT_EQ(alloc_pages_below(5000, &address, ~u64{0}), EFI_SUCCESS);
        EXPECT_EQ(fw.live.at(address).size, 8192u);
        free_stub_pages(0, address);
        EXPECT_EQ(fw.live.size(), 1u);
        // The page count is worked out from the size again, so it must be the size that was
        // allocated.
        free_stub_pages(5000, address);
    });
    EXPECT_TRUE(fw.live.empty());
    EXPECT_TRUE(fw.ledger_faults.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(StubPages);

}  // namespace
