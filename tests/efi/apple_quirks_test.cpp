/*
 * Runs the stub's Apple quirks against a fake Mac firmware and checks what comes out: the
 * setup_data node holding the device properties, the OS identity calls, the console text and the
 * pool left allocated. Each test builds an apple_machine, adjusts its fields, calls run() and then
 * inspects the boot_params and the recorded calls. The firmware handlers read the machine's fields
 * when they are called, so changes made between construction and run() take effect. The
 * parameterised tests run under both firmware widths, and OS identity calls are expected on x64
 * alone. A separate test covers the lookup of numbered strings in an SMBIOS record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/apple_quirks.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/smbios.h"
#include "tests/efi/support/stub_side.h"

namespace {

// Apple firmware as far as the stub sees it: the vendor text, the properties protocol, SMBIOS type 1 with
// a product name, and the OS-identification protocol.
struct apple_machine {
    fake_firmware fw;
    // At 40 bytes, the node needs 56 bytes of pool: a 16-byte header plus the blob. Growth appends
    // other byte values (0x78 or 0x79), so comparing contents shows whether the last read was the
    // one kept.
    std::vector<u8> blob = std::vector<u8>(40, 0x77);
    int grow_times = 0;  // the blob grows by 8 bytes on each of this many reads
    // The blob grows by 8 bytes on each of this many reads that then answer success, with the new size,
    // having written only the room they were given.
    int grow_and_claim_success = 0;
    u32 claimed_size = 0;  // when not 0: the size every read reports, its bytes never written
    u64 properties_version = 0x10000;
    // Holds the size passed in on each read, in order. The opening query with no room is recorded
    // too, as 0.
    std::vector<u32> sizes_offered;
    u64 set_os_version = 2;
    std::vector<std::string> set_os_calls;
    efi_status vendor_status = EFI_SUCCESS;
    efi_status version_status = EFI_SUCCESS;

    // The protocol handlers set here capture this, so the machine must stay at its address:
    // copying or moving it would leave the handlers pointing at the old object.
    apple_machine(firmware_width w, const std::u16string& vendor, const char* product) : fw(w) {
        fw.write(fw.system_table, EFI_MEMBER(firmware_vendor), fw.low_string16(vendor));
        auto props = fw.new_record<apple_device_properties>();
        fw.set(props, EFI_MEMBER(get_all), [this](void*, void* buffer, u32* size) -> efi_status {
            sizes_offered.push_back(*size);
            // This comes before the other modes and leaves the buffer untouched, so a size close
            // to 4 GiB can be reported without any such memory existing.
            if (claimed_size) {
                bool room = *size >= claimed_size;
                *size = claimed_size;
                return room ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
            }
            // A query without a buffer doesn't use up a growth. With one growth set, a read
            // offered 40 bytes gets 40 bytes, success and a size of 48; the next read, offered 48,
            // falls through to the ordinary copy.
            if (buffer && grow_and_claim_success > 0 && *size <= blob.size()) {
                --grow_and_claim_success;
                std::memcpy(buffer, blob.data(), *size);
                blob.resize(blob.size() + 8, 0x79);
                *size = u32(blob.size());
                return EFI_SUCCESS;
            }
            // Growing before the size check makes the room from the previous answer too small
            // again. With grow_times 2 the reads are told 40, 48 and 56, and the one offered 56
            // succeeds.
            if (buffer && grow_times > 0) {
                --grow_times;
                blob.resize(blob.size() + 8, 0x78);
            }
            if (!buffer || *size < blob.size()) {
                *size = u32(blob.size());
                return EFI_BUFFER_TOO_SMALL;
            }
            std::memcpy(buffer, blob.data(), blob.size());
            *size = u32(blob.size());
            return EFI_SUCCESS;
        });
        // Kept because finish_setup() writes the version later, once the test has chosen it.
        props_ = props;
        fw.install_protocol(fw.new_handle(), APPLE_DEVICE_PROPERTIES_GUID, props.address);

        // A formatted area of 8 bytes: type, length, a two-byte handle, then string numbers.
        // Manufacturer is string 1 and product is string 2; the zeros refer to no string. The
        // texts follow directly, each with its NUL.
        std::vector<u8> record = {SMBIOS_SYSTEM_INFORMATION, 8, 0, 0, 1, 2, 0, 0};
        for (const char* s : {"Apple Inc.", product})
            record.insert(record.end(), s, s + strlen(s) + 1);
        // One more NUL after the last string's own terminator marks the end of the string area.
        record.push_back(0);
        // The vector dies with the constructor, while the handler hands out the record's address
        // during run(), so the record is copied into memory of the fake firmware.
        u64 smbios_record = fw.low_copy(record.data(), record.size());
        auto smbios = fw.new_record<efi_smbios>();
        fw.set(smbios, EFI_MEMBER(get_next),
               [smbios_record](void*, u16* handle, u8* type, void** out, efi_handle*) -> efi_status {
                   // 0xFFFE is the protocol's handle value for starting a search. Just a first
                   // search filtered to type 1 finds the record; a search without a type filter,
                   // or one continuing from another handle, gets EFI_NOT_FOUND.
                   if (*handle != 0xFFFE || !type || *type != 1)
                       return EFI_NOT_FOUND;
                   *out = reinterpret_cast<void*>(smbios_record);
                   return EFI_SUCCESS;
               });
        fw.install_protocol(fw.new_handle(), EFI_SMBIOS_PROTOCOL_GUID, smbios.address);

        auto set_os = fw.new_record<apple_set_os>();
        fw.set(set_os, EFI_MEMBER(set_os_version), [this](const char* text) -> efi_status {
            // The call is recorded before the status is returned, so a refused call still shows up
            // in set_os_calls.
            set_os_calls.push_back(std::string("version ") + text);
            return version_status;
        });
        fw.set(set_os, EFI_MEMBER(set_os_vendor), [this](const char* text) -> efi_status {
            set_os_calls.push_back(std::string("vendor ") + text);
            return vendor_status;
        });
        set_os_ = set_os;
        fw.install_protocol(fw.new_handle(), APPLE_SET_OS_GUID, set_os.address);
    }
    // Copies the two version fields into the firmware records. It has to run after the test has
    // set them and before the stub looks, which is why run() calls it first.
    void finish_setup() {
        fw.write(props_, EFI_MEMBER(version), properties_version);
        firmware_visit(set_os_, [&](auto& r) {
            r.version = set_os_version;
            return 0;
        });
    }
    boot_params* params = nullptr;
    void run() {
        finish_setup();
        params = reinterpret_cast<boot_params*>(fw.low_alloc(sizeof(boot_params)));
        on_stub_side(fw, [&] { apply_apple_quirks(params); });
    }
    // Returns the payload of the first setup_data node, or an empty vector when the list head is
    // 0. It trusts item_len for the length, so a test doubting that field must compare it with the
    // allocation first.
    std::vector<u8> node_blob() const {
        u64 node = params->hdr.setup_data_head;
        if (!node)
            return {};
        auto* h = reinterpret_cast<const setup_data*>(node);
        EXPECT_EQ(h->item_kind, SETUP_KIND_APPLE_PROPS);
        // The payload starts right after the 16-byte setup_data header.
        const u8* bytes = reinterpret_cast<const u8*>(node) + 16;
        return {bytes, bytes + h->item_len};
    }

  private:
    fw_ref<apple_device_properties> props_;
    fw_ref<apple_set_os> set_os_;
};

using AppleQuirks = both_widths;

TEST_P(AppleQuirks, PropertiesNodeAndOsIdentityOnListedModels) {
    apple_machine m(GetParam(), u"Apple", "MacBookPro15,1");
    m.run();
    EXPECT_EQ(m.node_blob(), m.blob);
    // The vendor call must come before the version call; the vector comparison checks the order as
    // well as the texts.
    if (GetParam() == firmware_width::x64) {
        EXPECT_EQ(m.set_os_calls, (std::vector<std::string>{"vendor Apple Inc.", "version Mac OS X 10.9"}));
    } else {
        EXPECT_TRUE(m.set_os_calls.empty()) << "never under 32-bit firmware";
    }
    EXPECT_EQ(m.fw.console_ascii(), "");
}

TEST_P(AppleQuirks, WhatEachSituationGives) {
    struct {
        const char* what;
        const char16_t* vendor;
        const char* product;
        u64 properties_version, set_os_version;
        // 2 lets the fourth read succeed. 1000 is more growth than the stub will follow, so the
        // row expects it to give up with no node and no message.
        int grow_times;
        efi_status vendor_status;
        bool node;
        // The calls expected on x64; the loop replaces them with an empty list for 32-bit
        // firmware.
        std::vector<std::string> set_os;  // x64
        const char* message;
        // Placed last with a default, so rows in which the version call succeeds can end at the
        // message.
        efi_status version_status = EFI_SUCCESS;
    } cases[] = {
        {"vendor Apple Inc. is not Apple", u"Apple Inc.", "MacBookPro15,1", 0x10000, 2, 0, 0, false, {}, ""},
        {"unlisted model", u"Apple", "MacBookAir9,1", 0x10000, 2, 0, 0, true, {}, ""},
        {"set-OS version 1: only the version",
         u"Apple",
         "MacBookPro11,3",
         0x10000,
         1,
         0,
         0,
         true,
         {"version Mac OS X 10.9"},
         ""},
        {"set-OS version 0: nothing", u"Apple", "MacBookPro16,4", 0x10000, 0, 0, 0, true, {}, ""},
        {"vendor refused, version still set",
         u"Apple",
         "MacBookPro13,3",
         0x10000,
         2,
         0,
         EFI_DEVICE_ERROR,
         true,
         {"vendor Apple Inc.", "version Mac OS X 10.9"},
         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"},
        {"version refused",
         u"Apple",
         "MacBookPro16,1",
         0x10000,
         2,
         0,
         0,
         true,
         {"vendor Apple Inc.", "version Mac OS X 10.9"},
         "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n",
         EFI_DEVICE_ERROR},
        {"vendor and version refused: both reported, in order",
         u"Apple",
         "MacBookPro15,3",
         0x10000,
         2,
         0,
         EFI_DEVICE_ERROR,
         true,
         {"vendor Apple Inc.", "version Mac OS X 10.9"},
         "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
         "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n",
         EFI_DEVICE_ERROR},
        {"unsupported properties version",
         u"Apple",
         "MacBookPro14,3",
         0x20000,
         2,
         0,
         0,
         false,
         {"vendor Apple Inc.", "version Mac OS X 10.9"},
         "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"blob growing twice is read again", u"Apple", "x", 0x10000, 2, 2, 0, true, {}, ""},
        {"blob that never stops growing: no node", u"Apple", "x", 0x10000, 2, 1000, 0, false, {}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        apple_machine m(GetParam(), c.vendor, c.product);
        m.properties_version = c.properties_version;
        m.set_os_version = c.set_os_version;
        m.grow_times = c.grow_times;
        m.vendor_status = c.vendor_status;
        m.version_status = c.version_status;
        m.run();
        EXPECT_EQ(m.params->hdr.setup_data_head != 0, c.node);
        if (c.node) {
            EXPECT_EQ(m.node_blob(), m.blob);
        }
        EXPECT_EQ(m.set_os_calls, GetParam() == firmware_width::x64 ? c.set_os : std::vector<std::string>{});
        std::string expected = c.message;
        // Without set-OS calls there can be no error from them. Clearing the whole text works
        // because no row combines an apple_set_os message with another one.
        if (GetParam() != firmware_width::x64 && expected.find("apple_set_os") != std::string::npos)
            expected = "";
        EXPECT_EQ(m.fw.console_ascii(), expected);
        // The node is the one allocation that may outlive the quirks. This also catches buffers
        // from abandoned reads that were not freed, as in the growing-blob rows.
        EXPECT_EQ(m.fw.live.size(), c.node ? 1u : 0u);
    }
}

// The node the stub allocates for the blob holds every byte its header claims, or there is no node.
TEST_P(AppleQuirks, PropertiesNodeHoldsWhatItClaimsOrIsNotMade) {
    const std::string no_pool = "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n";
    struct {
        const char* what;
        bool pool;
        u32 claimed_size;
        int grow_and_claim_success;
        // Each size is the reported blob size plus the 16-byte header: 40 gives 56, and 48 after
        // one growth gives 64. An empty list means that the pool must not be asked at all.
        std::vector<u64> asked_x64, asked_ia32;  // AllocatePool sizes
        std::vector<u32> offered;                // the room each read was given
        bool node;
        std::string message;
    } cases[] = {
        {"no pool for the node", false, 0, 0, {56}, {56}, {0}, false, no_pool},
        // Blob size + 16 needs 33 bits: 32-bit firmware would be asked for 8 bytes and told of 4 GiB of room.
        {"a blob near 4 GiB", true, 0xFFFFFFF8, 0, {0x100000008}, {}, {0}, false, no_pool},
        {"success with more than the room: read again with the new size",
         true,
         0,
         1,
         {56, 64},
         {56, 64},
         {0, 40, 48},
         true,
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        apple_machine m(GetParam(), u"Apple", "MacBookPro15,1");
        m.claimed_size = c.claimed_size;
        m.grow_and_claim_success = c.grow_and_claim_success;
        std::vector<u64> asked;
        // A firmware with pool for small nodes only.
        m.fw.set(m.fw.boot_services, EFI_MEMBER(allocate_pool), [&](u32, u64 size, void** out) -> efi_status {
            asked.push_back(size);
            // The 1 MiB limit refuses the x64 request for 0x100000008 bytes, so the near-4 GiB row
            // never needs real memory of that size.
            if (!c.pool || size > 0x100000)
                return EFI_OUT_OF_RESOURCES;
            *out = reinterpret_cast<void*>(m.fw.firmware_pool(size));
            return EFI_SUCCESS;
        });
        m.run();
        bool x64 = GetParam() == firmware_width::x64;
        EXPECT_EQ(asked, x64 ? c.asked_x64 : c.asked_ia32);
        EXPECT_EQ(m.sizes_offered, c.offered);
        EXPECT_EQ(m.fw.console_ascii(), c.message);
        EXPECT_EQ(m.set_os_calls.size(), x64 ? 2u : 0u) << "the OS identity is set whatever became of the node";
        u64 node = m.params->hdr.setup_data_head;
        // An assertion rather than an expectation, because the code below dereferences the node
        // whenever the row says there is one.
        ASSERT_EQ(node != 0, c.node);
        EXPECT_EQ(m.fw.live.size(), c.node ? 1u : 0u);
        if (c.node) {
            u32 claimed = reinterpret_cast<const setup_data*>(node)->item_len;
            // Must hold before node_blob() runs, since that reads item_len bytes and would run
            // past the allocation if the header claimed too much.
            ASSERT_EQ(m.fw.live.at(node).size, sizeof(setup_data) + claimed);
            EXPECT_EQ(m.node_blob(), m.blob);
        }
    }
}

// The length byte is 6, so the strings start at offset 6 as "one", "two" and the closing NUL.
// Number 0 is treated like 1, number 3 lands on the closing NUL and gives an empty string, and
// number 4 lies beyond the area and gives null.
TEST(SmbiosRecordString, NumbersCountFromOneAndTheAreaEnds) {
    std::vector<u8> record = {1, 6, 0, 0, 0, 0};
    for (const char* s : {"one", "two"})
        record.insert(record.end(), s, s + strlen(s) + 1);
    record.push_back(0);
    auto* header = reinterpret_cast<const smbios_header*>(record.data());
    struct {
        u8 number;
        const char* text;
    } cases[] = {{0, "one"}, {1, "one"}, {2, "two"}, {3, ""}, {4, nullptr}};
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.number));
        const char* s = smbios_record_string(header, &c.number);
        // Null is mapped to a visible text on both sides, because building a std::string from a
        // null pointer is undefined.
        EXPECT_EQ(s ? std::string(s) : "(null)", c.text ? c.text : "(null)");
    }
    // Here the formatted area is 4 bytes and the string area holds just its two NULs, so string 2
    // does not exist.
    std::vector<u8> empty = {1, 4, 0, 0, 0, 0};
    u8 two = 2;
    EXPECT_EQ(smbios_record_string(reinterpret_cast<const smbios_header*>(empty.data()), &two), nullptr);
    EXPECT_EQ(smbios_record_string(nullptr, &two), nullptr);
}

// The TEST_P bodies above are templates for tests; this line is what makes them run for the two
// widths.
INSTANTIATE_FOR_BOTH_WIDTHS(AppleQuirks);

}  // namespace
