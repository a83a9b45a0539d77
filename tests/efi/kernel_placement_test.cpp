/*
 * Checks two jobs of the EFI stub against a fake firmware: choosing where in physical memory the
 * kernel goes, and making a range of memory executable. Each test fills a memory map or installs
 * scripted services, runs the stub function through on_stub_side, then compares the recorded
 * firmware calls, the status and the console text. The fakes log into vectors of the fixture or
 * test body, which must outlive the run. The second group passes its services through the global
 * stub_state, so they have to be offered before the call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "efi-stub/kernel_placement.h"
#include "efi-stub/stub_state.h"
#include "tests/efi/support/fake_memory_map.h"
#include "tests/efi/support/stub_side.h"

namespace {

constexpr u64 MIB = 0x100000;
constexpr u64 GIB = 1024 * MIB;
constexpr u64 MIRRORED = 0x10000;
constexpr u64 HOT_PLUGGABLE = 0x100000;
// Longer than one 16 MiB alignment step, so neighbouring slots overlap: a region needs 16 + 30 =
// 46 MiB from an aligned start to offer two.
constexpr u64 KERNEL_SIZE = 30 * MIB;

struct page_request {
    u32 type;
    u32 memory_type;
    u64 pages;
    u64 address;
};

// Logs each page request and answers it with a chosen status, showing where the stub wanted the
// kernel and how often it asked. The fake leaves the address parameter untouched, so a successful
// placement ends at the address requested.
class SeededAlignedAlloc : public both_widths {
  protected:
    void SetUp() override {
        // The lambda reads refusal at call time, so a test may change it after SetUp.
        fw.set(fw.boot_services, EFI_MEMBER(allocate_pages),
               [this](u32 type, u32 memory_type, u64 pages, efi_u64* memory) -> efi_status {
                   requests.push_back({type, memory_type, pages, memory->value});
                   return refusal;
               });
    }
    // Places a 30 MiB kernel 16 MiB-aligned at or above 16 MiB, as the main path does.
    efi_status place(u32 seed, u64 max_address = ~u64{0}) {
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] {
            status =
                seeded_aligned_alloc(KERNEL_SIZE, 16 * MIB, &address, seed, EFI_LOADER_CODE, 16 * MIB, max_address);
        });
        // Holds for failed placements too. The kernel's own pages do not appear in live, because
        // the lambda above replaces the page allocator.
        EXPECT_TRUE(fw.live.empty()) << "the snapshot is freed";
        return status;
    }
    fake_firmware fw{GetParam()};
    fake_memory_map memory{fw};
    std::vector<page_request> requests;
    efi_status refusal = EFI_SUCCESS;
    u64 address = 0;
};

// The seed is scaled over the slot count, not taken modulo it: slot = count * seed / 2^32. Seed
// 0x80000000 gives 126 / 2 = 63, and 16 MiB + 63 * 16 MiB = 1 GiB. A start at 2032 MiB is no slot,
// as 30 MiB more would pass the region's end at 2 GiB.
TEST_P(SeededAlignedAlloc, SeedPicksASlotOfTheFirstQualifyingRegionInFirmwareOrder) {
    memory.add(EFI_CONVENTIONAL_MEMORY, MIB, (2 * GIB - MIB) / 4096);
    ASSERT_EQ(place(0), EFI_SUCCESS);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, EFI_ALLOCATE_ADDRESS);
    EXPECT_EQ(requests[0].memory_type, EFI_LOADER_CODE);
    EXPECT_EQ(requests[0].pages, KERNEL_SIZE / 4096);
    EXPECT_EQ(address, 16 * MIB);

    // 126 slots, from 16 MiB to 2016 MiB: the middle seed takes slot 63.
    requests.clear();
    ASSERT_EQ(place(0x80000000), EFI_SUCCESS);
    EXPECT_EQ(requests[0].address, GIB);
}

// Each case has its own firmware with a single region in the map. Since asked starts at 0, an
// expected 0 also proves that no address was requested.
TEST_P(SeededAlignedAlloc, RegionsOfferOnlyWholeAlignedSlotsAtOrAboveTheMinimum) {
    // The straddling region spans 8 to 48 MiB: a start at 16 MiB ends at 46 MiB and fits, one at
    // 32 MiB would end at 62. In the region shorter than the kernel, an unsigned end minus size
    // would wrap to a huge last start.
    struct {
        const char* name;
        u32 type;
        u64 start, length, attribute;
        u64 expected;  // 0: no slot
    } cases[] = {
        {"entirely below 16 MiB", EFI_CONVENTIONAL_MEMORY, MIB, 15 * MIB, 0, 0},
        {"straddling 16 MiB starts at it", EFI_CONVENTIONAL_MEMORY, 8 * MIB, 40 * MIB, 0, 16 * MIB},
        {"shorter than the size, no wrap", EFI_CONVENTIONAL_MEMORY, 0, 16 * MIB, 0, 0},
        {"exactly one size long and aligned", EFI_CONVENTIONAL_MEMORY, 32 * MIB, KERNEL_SIZE, 0, 32 * MIB},
        {"one page short", EFI_CONVENTIONAL_MEMORY, 32 * MIB, KERNEL_SIZE - 4096, 0, 0},
        {"hot-pluggable", EFI_CONVENTIONAL_MEMORY, 32 * MIB, GIB, HOT_PLUGGABLE, 0},
        {"not free", EFI_BOOT_SERVICES_DATA, 32 * MIB, GIB, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(GetParam());
        fake_memory_map memory(fw);
        memory.add(c.type, c.start, c.length / 4096, c.attribute);
        u64 asked = 0;
        fw.set(fw.boot_services, EFI_MEMBER(allocate_pages), [&](u32, u32, u64, efi_u64* m) -> efi_status {
            asked = m->value;
            return EFI_SUCCESS;
        });
        efi_status status = EFI_ABORTED;
        u64 address = 0;
        on_stub_side(fw, [&] {
            status = seeded_aligned_alloc(KERNEL_SIZE, 16 * MIB, &address, 0, EFI_LOADER_CODE, 16 * MIB, ~u64{0});
        });
        EXPECT_EQ(status, c.expected ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(asked, c.expected);
        EXPECT_TRUE(fw.live.empty());
    }
}

// One mirrored slot is enough to rule out the plain regions, though they are larger and one comes
// first. The third start fits because 32 + 30 = 62 MiB is within 64, and 3 * 0xFFFFFFFF / 2^32
// rounds down to slot 2.
TEST_P(SeededAlignedAlloc, MirroredMemoryAloneIsChosenWhenItOffersASlot) {
    memory.add(EFI_CONVENTIONAL_MEMORY, 16 * MIB, GIB / 4096);
    memory.add(EFI_CONVENTIONAL_MEMORY, 2 * GIB, 64 * MIB / 4096, MIRRORED);
    memory.add(EFI_CONVENTIONAL_MEMORY, 4 * GIB, GIB / 4096);
    // Three mirrored slots (2 GiB, +16 MiB, +32 MiB): the last seed takes the third, never a larger region.
    ASSERT_EQ(place(0xFFFFFFFF), EFI_SUCCESS);
    EXPECT_EQ(address, 2 * GIB + 32 * MIB);
}

// The second region has room as well, so a retry would show up as a second request.
TEST_P(SeededAlignedAlloc, ARefusedAllocationIsNotRetriedElsewhere) {
    memory.add(EFI_CONVENTIONAL_MEMORY, 16 * MIB, GIB / 4096);
    memory.add(EFI_CONVENTIONAL_MEMORY, 2 * GIB, GIB / 4096);
    refusal = EFI_NOT_FOUND;
    EXPECT_EQ(place(0), EFI_NOT_FOUND);
    EXPECT_EQ(requests.size(), 1u);
}

// The second slot starts 16 MiB into the region and needs 46 of its 48 MiB below the limit; a
// third would need 62. The region at 8 GiB lies wholly above the limit and adds no slot.
TEST_P(SeededAlignedAlloc, MaximumAddressCapsEveryRegion) {
    memory.add(EFI_CONVENTIONAL_MEMORY, 4 * GIB - 48 * MIB, GIB / 4096);
    memory.add(EFI_CONVENTIONAL_MEMORY, 8 * GIB, GIB / 4096);
    // Below 4 GiB only the straddling region's first 48 MiB count: two slots; the last seed takes the second,
    // which ends at the limit.
    ASSERT_EQ(place(0xFFFFFFFF, 0xFFFFFFFF), EFI_SUCCESS);
    EXPECT_EQ(address, 4 * GIB - 32 * MIB);
    EXPECT_LE(address + KERNEL_SIZE - 1, 0xFFFFFFFFu);
}

// The firmware's stride may be any length from a descriptor's on, so descriptors lie at any alignment;
// a shorter one is refused before the map is read.
TEST_P(SeededAlignedAlloc, DescriptorsAreReadAtTheFirmwaresStride) {
    memory.add(EFI_CONVENTIONAL_MEMORY, 16 * MIB, GIB / 4096);
    memory.add(EFI_CONVENTIONAL_MEMORY, 2 * GIB, 64 * MIB / 4096, MIRRORED);
    // A descriptor takes 40 bytes. Strides 44 and 57 put the second one at an offset not divisible
    // by 8. That one is the mirrored region, so choosing it proves the stride was followed.
    for (u64 stride : {40, 44, 57, 39, 32}) {
        SCOPED_TRACE(stride);
        memory.descriptor_size = stride;
        requests.clear();
        address = 0;
        if (stride < 40) {
            EXPECT_EQ(place(0xFFFFFFFF), EFI_LOAD_ERROR);
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(place(0xFFFFFFFF), EFI_SUCCESS);
            EXPECT_EQ(address, 2 * GIB + 32 * MIB);
        }
    }
}

// The first allocation to fail is the snapshot's, so there is no map to search.
TEST_P(SeededAlignedAlloc, NoSnapshotNoSlot) {
    fw.fail_allocations_from(0);
    EXPECT_EQ(place(0), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(requests.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(SeededAlignedAlloc);

struct attribute_call {
    const char* what;
    u64 base, length, attributes;
};

// Compares what by content, since equal texts may lie at different addresses.
bool operator==(const attribute_call& a, const attribute_call& b) {
    return std::string(a.what) == b.what && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}
void PrintTo(const attribute_call& c, std::ostream* os) {
    *os << c.what << std::hex << " 0x" << c.base << "+0x" << c.length << " 0x" << c.attributes;
}

// A memory-attribute protocol that records its calls and answers as told.
void offer_memory_attributes(fake_firmware& fw, std::vector<attribute_call>& calls, efi_status set_answer,
                             efi_status clear_answer) {
    auto protocol = fw.new_record<efi_memory_attribute>();
    // The answers are captured by copy because the lambda outlives this function; calls is a
    // reference, so the caller's vector must live as long as the protocol is used.
    fw.set(protocol, EFI_MEMBER(set_memory_attributes), [=, &calls](void*, efi_u64 b, efi_u64 l, efi_u64 a) {
        calls.push_back({"set", b.value, l.value, a.value});
        return set_answer;
    });
    fw.set(protocol, EFI_MEMBER(clear_memory_attributes), [=, &calls](void*, efi_u64 b, efi_u64 l, efi_u64 a) {
        calls.push_back({"clear", b.value, l.value, a.value});
        return clear_answer;
    });
    stub_state.memattr_protocol = protocol;
}

struct gcd_span {
    u64 base, length, attributes;
    u32 type;
};

class MakeRangeExecutable : public both_widths {
  protected:
    efi_status run(u64 start, u64 size) {
        efi_status status = EFI_ABORTED;
        on_stub_side(fw, [&] { status = make_range_executable(start, size); });
        return status;
    }
    // A DXE services table whose GetMemorySpaceDescriptor answers the scripted spans in order, whatever the
    // address, then EFI_NOT_FOUND.
    void offer_dxe_services(std::vector<gcd_span> script, efi_status set_answer = EFI_SUCCESS) {
        auto dxe = fw.new_record<efi_dxe_services>();
        fw.set(dxe, EFI_MEMBER(get_memory_space_descriptor), [=, this](efi_u64 address, void* out) -> efi_status {
            descriptor_reads.push_back(address.value);
            // The number of reads doubles as the position in the script: the push above has
            // already counted this read, so the first one takes script[0]. Clearing
            // descriptor_reads restarts the script.
            if (descriptor_reads.size() > script.size())
                return EFI_NOT_FOUND;
            const gcd_span& s = script[descriptor_reads.size() - 1];
            fw_ref<efi_gcd_memory_space_descriptor> d{reinterpret_cast<u64>(out)};
            fw.write(d, EFI_MEMBER(base_address), s.base);
            fw.write(d, EFI_MEMBER(length), s.length);
            fw.write(d, EFI_MEMBER(attributes), s.attributes);
            fw.write(d, EFI_MEMBER(gcd_memory_type), s.type);
            return EFI_SUCCESS;
        });
        fw.set(dxe, EFI_MEMBER(set_memory_space_attributes), [=, this](efi_u64 b, efi_u64 l, efi_u64 a) {
            calls.push_back({"gcd", b.value, l.value, a.value});
            return set_answer;
        });
        stub_state.dxe_services = dxe;
    }
    fake_firmware fw{GetParam()};
    std::vector<attribute_call> calls;
    std::vector<u64> descriptor_reads;
};

constexpr u32 SYSTEM = EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY;
constexpr u32 MMIO = 4;
constexpr u64 WB = 0x8;

// The start rounds down to 0x1000000, and the end, 0x1002123, rounds up to 0x1003000, hence 0x3000
// bytes. The pages become read-only before they become executable.
TEST_P(MakeRangeExecutable, MemoryAttributeProtocolCoversTheWholePagesTouched) {
    offer_memory_attributes(fw, calls, EFI_SUCCESS, EFI_SUCCESS);
    EXPECT_EQ(run(0x1000123, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(calls, (std::vector<attribute_call>{{"set", 0x1000000, 0x3000, EFI_MEMORY_RO},
                                                  {"clear", 0x1000000, 0x3000, EFI_MEMORY_XP}}));
    EXPECT_TRUE(fw.console_text.empty());
}

// A refused set ends the work after one call, so a range that may still be writable is not made
// executable.
TEST_P(MakeRangeExecutable, MemoryAttributeRefusalsAreWarnedAndReturned) {
    struct {
        efi_status set, clear;
        size_t calls;
        const char* warning;
    } cases[] = {
        {EFI_ACCESS_DENIED, EFI_SUCCESS, 1, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
        {EFI_SUCCESS, EFI_ACCESS_DENIED, 2, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.warning);
        fake_firmware fw(GetParam());
        std::vector<attribute_call> calls;
        offer_memory_attributes(fw, calls, c.set, c.clear);
        efi_status status = EFI_SUCCESS;
        on_stub_side(fw, [&] { status = make_range_executable(0x1000000, 0x1000); });
        EXPECT_EQ(status, EFI_ACCESS_DENIED);
        EXPECT_EQ(calls.size(), c.calls);
        EXPECT_EQ(fw.console_ascii(), c.warning);
    }
}

// The walk asks about the unrounded start, then about the end of each span, and stops once that
// end, 0x5000000, is past the range. Changes are clipped to the page-rounded range 0xFFF000 to
// 0x4000000 and drop XP and RO but keep WB.
TEST_P(MakeRangeExecutable, DxeServicesLiftProtectionOnlyFromProtectedSystemMemory) {
    offer_dxe_services({
        {0x0, 0x1000000, EFI_MEMORY_XP | WB, SYSTEM},        // begins before the range: clipped
        {0x1000000, 0x1000000, WB, SYSTEM},                  // unprotected: untouched
        {0x2000000, 0x1000000, EFI_MEMORY_RO | WB, MMIO},    // not system memory: untouched
        {0x3000000, 0x2000000, EFI_MEMORY_RO | WB, SYSTEM},  // ends after the range: clipped
    });
    EXPECT_EQ(run(0xFFF800, 0x3000000), EFI_SUCCESS);
    EXPECT_EQ(descriptor_reads, (std::vector<u64>{0xFFF800, 0x1000000, 0x2000000, 0x3000000}));
    EXPECT_EQ(calls, (std::vector<attribute_call>{{"gcd", 0xFFF000, 0x1000, WB}, {"gcd", 0x3000000, 0x1000000, WB}}));
    EXPECT_TRUE(fw.console_text.empty());
}

// Stepping to the end of such a span would not move the walk forward, so it could go on without
// end. The first span is protected system memory in each case, yet it must not be changed either.
TEST_P(MakeRangeExecutable, DxeWalkEndsAtADescriptorThatDoesNotReachPastTheAddress) {
    struct {
        const char* name;
        gcd_span first;
    } cases[] = {
        {"empty span", {0x1000000, 0, EFI_MEMORY_XP, SYSTEM}},
        {"span ending at the address", {0x800000, 0x800000, EFI_MEMORY_XP, SYSTEM}},
        {"span below the address", {0x0, 0x1000, EFI_MEMORY_XP, SYSTEM}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one firmware, so the script position and the log start afresh.
        descriptor_reads.clear();
        calls.clear();
        offer_dxe_services({c.first, {0x1000000, 0x1000000, EFI_MEMORY_XP, SYSTEM}});
        EXPECT_EQ(run(0x1000000, 0x2000), EFI_SUCCESS);
        EXPECT_EQ(descriptor_reads, std::vector<u64>{0x1000000});
        EXPECT_TRUE(calls.empty());
    }
}

// Unlike a refusal by the memory attribute protocol, this one is not returned: the status stays
// EFI_SUCCESS and the warning is the sole sign. The second protected page is left alone. The end
// printed is exclusive.
TEST_P(MakeRangeExecutable, DxeRefusalIsWarnedAndEndsTheWalk) {
    offer_dxe_services({{0x1000000, 0x1000, EFI_MEMORY_XP, SYSTEM}, {0x1001000, 0x1000, EFI_MEMORY_XP, SYSTEM}},
                       EFI_UNSUPPORTED);
    EXPECT_EQ(run(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(fw.console_ascii(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 8000000000000003\r\n");
}

// Having no service to ask counts as success and gives no warning.
TEST_P(MakeRangeExecutable, WithNeitherServiceNothingHappens) {
    EXPECT_EQ(run(0x1000000, 0x1000000), EFI_SUCCESS);
    EXPECT_TRUE(fw.console_text.empty());
}

INSTANTIATE_FOR_BOTH_WIDTHS(MakeRangeExecutable);

}  // namespace
