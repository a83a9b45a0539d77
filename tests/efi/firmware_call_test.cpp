/*
 * Checks the layer through which the stub calls firmware services and reads firmware tables, on
 * 64-bit firmware directly and on 32-bit firmware by way of a call that passes 32-bit words. Most
 * tests run the same calls at both widths on the stub side, compare the results the caller sees,
 * and for 32-bit firmware also look at the recorded words. The fake keeps a ledger of allocations
 * and a list of events, which are checked after the calls. Compile-time checks at the end cover
 * the limit on the number of words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_state.h"
#include "tests/efi/support/stub_side.h"

namespace {

// The error flag is the top bit of a status, bit 31 in 32-bit firmware and bit 63 in the 64-bit
// form. So 0x8000000E becomes 0x800000000000000E, while 0x7FFFFFFF has no error bit and keeps its
// value. Plain zero extension would make an error look like a warning.
TEST(StatusWidening, MovesTheErrorBitAndKeepsTheCode) {
    struct {
        u32 narrow;
        efi_status wide;
    } cases[] = {
        {0x00000000, 0x0000000000000000}, {0x00000004, 0x0000000000000004}, {0x8000000E, 0x800000000000000E},
        {0x80000003, 0x8000000000000003}, {0x7FFFFFFF, 0x000000007FFFFFFF}, {0xFFFFFFFF, 0x800000007FFFFFFF},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.narrow);
        EXPECT_EQ(widen_status32(c.narrow), c.wide);
        // Narrowing has to give back exactly the value that was widened.
        EXPECT_EQ(narrow_status64(c.wide), c.narrow | (c.narrow >> 31 << 31)) << std::hex << c.wide;
    }
}

using FirmwareCall = both_widths;

TEST_P(FirmwareCall, PoolServicesWorkOnEitherRoad) {
    fake_firmware fw(GetParam());
    on_stub_side(fw, [&] {
        // The pointer starts out full of junk. Firmware of 32 bits stores only four bytes through
        // &p, so 0xDEADBEEF would stay in the upper half if the call did not clear it.
        void* p = reinterpret_cast<void*>(u64{0xDEADBEEFCAFEBABE});
        efi_status s = firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, u64{100}, &p);
        ASSERT_EQ(s, EFI_SUCCESS);
        ASSERT_EQ(fw.live.count(reinterpret_cast<u64>(p)), 1u) << "the upper half of the out-value survived";
        EXPECT_EQ(fw.live[reinterpret_cast<u64>(p)].memory_type, EFI_LOADER_DATA);
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), p), EFI_SUCCESS);
        // Frees the same pointer again on purpose: the fake has to refuse it and note one fault,
        // which is counted below.
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), p), EFI_INVALID_PARAMETER);
    });
    EXPECT_TRUE(fw.live.empty());
    ASSERT_EQ(fw.ledger_faults.size(), 1u) << "the double free is in the ledger";
    // One allocation and two frees make three calls on the 32-bit road; on 64-bit firmware that
    // road must not be used.
    EXPECT_EQ(fake_fw::calls32.size(), GetParam() == firmware_width::x64 ? 0u : 3u);
}

TEST_P(FirmwareCall, ErrorStatusesComeBackInTheirSixtyFourBitForm) {
    fake_firmware fw(GetParam());
    static const char16_t name[] = u"Missing";
    // The name and the GUID are copied to low memory because 32-bit firmware receives their
    // addresses as single words.
    u64 low_name = fw.low_string16(name);
    u64 guid = fw.low_copy(&EFI_GLOBAL_VARIABLE, sizeof(efi_guid));
    // Status 4 has no error bit, so it has to come back as plain 4, in contrast to EFI_NOT_FOUND
    // from the other service.
    fw.set(fw.runtime_services, EFI_MEMBER(set_variable),
           [](const efi_char16*, const efi_guid*, u32, u64, const void*) -> efi_status { return 4; });
    on_stub_side(fw, [&] {
        u64 size = 0;
        EXPECT_EQ(firmware_call(stub_runtime_services(), EFI_MEMBER(get_variable),
                                reinterpret_cast<const efi_char16*>(low_name), reinterpret_cast<const efi_guid*>(guid),
                                static_cast<u32*>(nullptr), &size, static_cast<void*>(nullptr)),
                  EFI_NOT_FOUND);
        EXPECT_EQ(firmware_call(stub_runtime_services(), EFI_MEMBER(set_variable),
                                reinterpret_cast<const efi_char16*>(low_name), reinterpret_cast<const efi_guid*>(guid),
                                u32{7}, u64{1}, static_cast<const void*>(&size)),
                  efi_status{4});
    });
}

TEST_P(FirmwareCall, SixtyFourBitArgumentsTravelAsTwoWordsLowHalfFirst) {
    fake_firmware fw(GetParam());
    auto protocol = fw.new_record<efi_memory_attribute>();
    std::vector<u64> seen;
    fw.set(protocol, EFI_MEMBER(set_memory_attributes),
           [&](void* self, efi_u64 base, efi_u64 length, efi_u64 attributes) -> efi_status {
               seen = {reinterpret_cast<u64>(self), base.value, length.value, attributes.value};
               return EFI_SUCCESS;
           });
    fw.set(protocol, EFI_MEMBER(get_memory_attributes),
           [&](void*, efi_u64, efi_u64, efi_u64* attributes) -> efi_status {
               // Bits are set in both halves, so losing either word on the way back would change
               // the value.
               attributes->value = 0x8000000000004000;
               return EFI_SUCCESS;
           });
    u64 base = 0x0000000123456000, length = 0x00000002'00001000, attributes = EFI_MEMORY_RO;
    on_stub_side(fw, [&] {
        EXPECT_EQ(protocol_call(protocol, EFI_MEMBER(set_memory_attributes), efi_u64{base}, efi_u64{length},
                                efi_u64{attributes}),
                  EFI_SUCCESS);
        // A value that is 64-bit in both layouts is read and written whole, never cut to a word.
        efi_u64 current{0xFFFFFFFF'FFFFFFFF};
        EXPECT_EQ(protocol_call(protocol, EFI_MEMBER(get_memory_attributes), efi_u64{base}, efi_u64{length}, &current),
                  EFI_SUCCESS);
        EXPECT_EQ(current.value, 0x8000000000004000u);
    });
    EXPECT_EQ(seen, (std::vector<u64>{protocol.address, base, length, attributes}));
    // Words are recorded only on the 32-bit road. Word 0 is the protocol itself and the three
    // values fill words 1 to 6: base 0x123456000 travels as 0x23456000 then 0x1, and length
    // 0x200001000 as 0x00001000 then 0x2.
    if (GetParam() == firmware_width::ia32) {
        ASSERT_EQ(fake_fw::calls32.size(), 2u);
        const u32* w = fake_fw::calls32[0].words;
        EXPECT_EQ(w[0], u32(protocol.address));
        EXPECT_EQ((std::vector<u32>(w + 1, w + 7)),
                  (std::vector<u32>{0x23456000, 0x1, 0x00001000, 0x2, u32(EFI_MEMORY_RO), 0}));
    }
}

TEST_P(FirmwareCall, NaturalWidthOutValuesHaveTheirUpperHalfCleared) {
    fake_firmware fw(GetParam());
    efi_handle handle = fw.new_handle();
    u64 interface = fw.low_alloc(64);
    fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, interface);
    u64 guid = fw.low_copy(&EFI_PCI_IO_PROTOCOL_GUID, sizeof(efi_guid));
    on_stub_side(fw, [&] {
        // Only the upper half holds junk, so a result equal to the interface address shows that it
        // was cleared.
        void* found = reinterpret_cast<void*>(u64{0xAAAAAAAA'00000000});
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(handle_protocol), handle,
                                reinterpret_cast<const efi_guid*>(guid), &found),
                  EFI_SUCCESS);
        EXPECT_EQ(reinterpret_cast<u64>(found), interface);
        // Only 32-bit firmware leaves the upper half alone; on 64-bit firmware the whole value is the size.
        u64 size = fw.is_64bit() ? 0 : 0x55555555'00000000;
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL,
                                reinterpret_cast<const efi_guid*>(guid), static_cast<void*>(nullptr), &size,
                                static_cast<void*>(nullptr)),
                  EFI_BUFFER_TOO_SMALL);
        // One handle carries the protocol, so the size needed is that of one handle: 8 bytes or 4.
        EXPECT_EQ(size, fw.word_size());
    });
}

TEST_P(FirmwareCall, ExitStatusIsNarrowedWithItsErrorBit) {
    fake_firmware fw(GetParam());
    efi_status received = 0;
    fw.set(fw.boot_services, EFI_MEMBER(exit), [&](efi_handle, efi_status_arg status, u64, efi_char16*) {
        received = status.value;
        return EFI_SUCCESS;
    });
    on_stub_side(fw, [&] {
        firmware_call(stub_boot_services(), EFI_MEMBER(exit), static_cast<efi_handle>(nullptr),
                      efi_status_arg{EFI_LOAD_ERROR}, u64{0}, static_cast<efi_char16*>(nullptr));
    });
    EXPECT_EQ(received, EFI_LOAD_ERROR);
    if (GetParam() == firmware_width::ia32) {
        // The status is the second argument, hence word 1. Merely cutting EFI_LOAD_ERROR to 32
        // bits would leave 1, without the error bit.
        EXPECT_EQ(fake_fw::calls32.at(0).words[1], 0x80000001u);
    }
}

TEST_P(FirmwareCall, PointerResultsComeBackZeroExtended) {
    fake_firmware fw(GetParam());
    auto protocol = fw.new_record<efi_device_path_from_text>();
    u64 path = fw.low_alloc(8);
    // This service returns a pointer and not a status. Its 32-bit result must be zero-extended,
    // not have bit 31 moved up as the widening of a status does.
    fw.set(protocol, EFI_MEMBER(convert_text_to_device_path),
           [&](const efi_char16*) { return reinterpret_cast<void*>(path); });
    u64 text = fw.low_string16(u"\\initrd");
    on_stub_side(fw, [&] {
        void* result =
            firmware_call(protocol, EFI_MEMBER(convert_text_to_device_path), reinterpret_cast<const efi_char16*>(text));
        EXPECT_EQ(reinterpret_cast<u64>(result), path);
    });
}

// These are plain reads of memory and no service is called, so the test does not switch to the
// stub side. The same member lies at a different offset at each width, and the read has to pick
// the right one.
TEST_P(FirmwareCall, DataMembersAreReadInTheFirmwaresLayout) {
    fake_firmware fw(GetParam());
    EXPECT_EQ(firmware_read(stub_state.system_table, EFI_MEMBER(boot_services)), fw.boot_services.address);
    EXPECT_EQ(firmware_read(stub_state.system_table, EFI_MEMBER(con_out)), fw.con_out.address);
    EXPECT_EQ(firmware_read(stub_state.system_table, EFI_MEMBER(runtime_services)), fw.runtime_services.address);
    // The callback takes auto& because it is handed a different table type for each width.
    EXPECT_EQ(firmware_visit(stub_state.system_table, [](auto& st) { return st.hdr.signature; }),
              EFI_SYSTEM_TABLE_SIGNATURE);
}

TEST_P(FirmwareCall, PagesTravelAsSixtyFourBitAddressesAndTheLedgerChecksCounts) {
    fake_firmware fw(GetParam());
    u64 address = 0;
    on_stub_side(fw, [&] {
        // The value works in both directions: it goes in as the highest address allowed and comes
        // out as the address allocated.
        efi_u64 memory{0xFFFFFFFF};
        ASSERT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pages), EFI_ALLOCATE_MAX_ADDRESS,
                                EFI_LOADER_DATA, u64{3}, &memory),
                  EFI_SUCCESS);
        address = memory.value;
        // The limit applies to the last byte of the three pages, not just to their start.
        EXPECT_LE(address + 3 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFu);
        // A wrong page count is refused and leaves the allocation live, so the free with the right
        // count after it can still succeed.
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(free_pages), efi_u64{address}, u64{2}),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(free_pages), efi_u64{address}, u64{3}), EFI_SUCCESS);
    });
    EXPECT_TRUE(fw.live.empty());
    EXPECT_EQ(fw.ledger_faults, std::vector<std::string>{"FreePages with a page count other than the allocation's"});
    if (GetParam() == firmware_width::ia32) {
        ASSERT_EQ(fake_fw::calls32.size(), 3u);
        const u32* w = fake_fw::calls32[2].words;
        // The third call is the successful free. The address takes two words even though it lies
        // below 4 GiB, while the page count has the firmware's natural width and takes one.
        EXPECT_EQ((std::vector<u32>(w, w + 3)), (std::vector<u32>{u32(address), u32(address >> 32), 3}));
    }
}

TEST_P(FirmwareCall, TimerEventsArmFireAndClose) {
    fake_firmware fw(GetParam());
    on_stub_side(fw, [&] {
        auto bs = stub_boot_services();
        efi_event timer = nullptr;
        ASSERT_EQ(firmware_call(bs, EFI_MEMBER(create_event), u32{0x80000000}, u64{0}, static_cast<void*>(nullptr),
                                static_cast<void*>(nullptr), &timer),
                  EFI_SUCCESS);
        ASSERT_EQ(firmware_call(bs, EFI_MEMBER(set_timer), timer, u32{2}, efi_u64{100000000}), EFI_SUCCESS);
        // The list holds handles of the firmware's width: the console's key event, then the timer.
        u64 key_event = firmware_read(fw.con_in, EFI_MEMBER(wait_for_key));
        // Sixteen bytes hold two 8-byte handles. With 4-byte handles only the first eight are
        // used, and copying word_size() bytes takes the low half of each value.
        u8 list[16] = {};
        std::memcpy(list, &key_event, fw.word_size());
        std::memcpy(list + fw.word_size(), &timer, fw.word_size());
        // Starts at a value that is no position in a list of two, so the 1 checked below must have
        // been written by the call.
        u64 index = 7;
        EXPECT_EQ(firmware_call(bs, EFI_MEMBER(wait_for_event), u64{2}, static_cast<void*>(list), &index), EFI_SUCCESS);
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(firmware_call(bs, EFI_MEMBER(close_event), timer), EFI_SUCCESS);
    });
    ASSERT_EQ(fw.events.size(), 2u);
    // Two events exist, the console's key event and the timer; the type given at creation tells
    // them apart.
    for (auto& [handle, e] : fw.events) {
        if (e.type == 0x80000000) {
            EXPECT_TRUE(e.closed);
            EXPECT_EQ(e.trigger_time, 100000000u);
        }
    }
    if (GetParam() == firmware_width::ia32) {
        // The second call is the one that sets the timer. Word 0 is the event, word 1 the 2 passed
        // as its type, and the 64-bit time follows as low word 100000000 and high word 0.
        const u32* w = fake_fw::calls32.at(1).words;
        EXPECT_EQ((std::vector<u32>(w + 1, w + 4)), (std::vector<u32>{2, 100000000, 0}));
    }
}

// Neither service was given a function in this test, so the fake's own answer must arrive in the
// 64-bit form at either width.
TEST_P(FirmwareCall, UnsetServicesAnswerUnsupported) {
    fake_firmware fw(GetParam());
    on_stub_side(fw, [&] {
        u64 size = 0, key = 0, descriptor_size = 0;
        u32 version = 0;
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(get_memory_map), &size, static_cast<void*>(nullptr),
                                &key, &descriptor_size, &version),
                  EFI_UNSUPPORTED);
        EXPECT_EQ(firmware_call(stub_boot_services(), EFI_MEMBER(exit_boot_services), static_cast<efi_handle>(nullptr),
                                u64{0}),
                  EFI_UNSUPPORTED);
    });
}

INSTANTIATE_FOR_BOTH_WIDTHS(FirmwareCall);

// The 32-bit road passes eight words. A signature that needs a ninth must not compile, or the firmware would
// read it from whatever lies on its stack.
template <class Signature, class... A>
concept reaches_32bit_firmware = requires(efi_fn32<Signature> fn, A... args) {
    // This is only checked for being well formed and never run. call32 has to refuse too many
    // words through its constraints, since an error inside its body would stop the build instead
    // of making the concept false.
    firmware_call_detail::call32(fn, args...);
};
// One pointer, three 64-bit values of two words each and another pointer: 1 + 6 + 1 = 8.
static_assert(reaches_32bit_firmware<efi_status(void*, efi_u64, efi_u64, efi_u64, void*), void*, efi_u64, efi_u64,
                                     efi_u64, void*>,
              "eight words, as HashLogExtendEvent takes them");
static_assert(!reaches_32bit_firmware<efi_status(void*, efi_u64, efi_u64, efi_u64, void*, u32), void*, efi_u64, efi_u64,
                                      efi_u64, void*, u32>,
              "a ninth word");
// Only five arguments, but 4 * 2 + 1 = 9 words: the limit counts words and not arguments.
static_assert(!reaches_32bit_firmware<efi_status(efi_u64, efi_u64, efi_u64, efi_u64, u32), efi_u64, efi_u64, efi_u64,
                                      efi_u64, u32>,
              "four 64-bit values and one word more");

}  // namespace
