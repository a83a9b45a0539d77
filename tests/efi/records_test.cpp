/*
 * Compares the stub's GUID constants, byte for byte as they lie in memory, with their text forms.
 * bytes_of_text() and bytes_of() turn the two sides into strings of raw bytes, so a transposed
 * digit or a group stored in the wrong byte order shows up as a difference. A further test checks
 * one GUID against raw bytes that do not pass through the text parser, and the last looks for
 * duplicates.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/kernel_tables.h"

namespace {

// The firmware's byte order of a GUID written in its text form: the first three groups little-endian, the
// last two in order.
std::string bytes_of_text(const char* text) {
    unsigned a, b, c, d[8];
    // sscanf returns the number of fields converted: three groups and eight single bytes make 11.
    // The width in %2x ends a field after one byte, which the last group needs because it has no
    // separators.
    EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4],
                          &d[5], &d[6], &d[7]),
              11)
        << text;
    std::string out;
    // Lowest byte first: 5b1b31a1 becomes a1 31 1b 5b.
    for (int i = 0; i < 4; ++i)
        out.push_back(char(a >> (8 * i)));
    for (int i = 0; i < 2; ++i)
        out.push_back(char(b >> (8 * i)));
    for (int i = 0; i < 2; ++i)
        out.push_back(char(c >> (8 * i)));
    // The last two groups were read as single bytes and keep their text order: 8e3f-00a0 becomes
    // 8e 3f 00 a0.
    for (unsigned x : d)
        out.push_back(char(x));
    return out;
}

// Built with an explicit length, because some of these GUIDs contain zero bytes, at which a C
// string would end.
std::string bytes_of(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

TEST(FirmwareGuids, EveryGuidHasItsPublishedBytes) {
    struct {
        const char* name;
        const efi_guid& guid;
        const char* text;
    } cases[] = {
        {"loaded image", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {"graphics output", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {"UGA draw", EFI_UGA_DRAW_PROTOCOL_GUID, "982c298b-f4fa-41cb-b838-77aa688fb839"},
        {"PCI I/O", EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {"memory attribute", EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
        {"load file 2", EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {"device path from text", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
        {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {"file info", EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {"RNG", EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {"RNG raw", EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {"SMBIOS", EFI_SMBIOS_PROTOCOL_GUID, "03583ff6-cb36-4940-947e-b9b39f4afaf7"},
        {"console out device", CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {"DXE services", DXE_SERVICES_TABLE_GUID, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
        {"global variable", EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {"memory-only reset control", MEMORY_ONLY_RESET_CONTROL_GUID, "e20939be-32d4-41be-a150-897f85d49829"},
        {"shim vendor", SHIM_VENDOR_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        {"TCG2", EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
        {"CC measurement", EFI_CC_MEASUREMENT_PROTOCOL_GUID, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
        {"TCG2 final events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {"CC final events", EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
        {"Apple device properties", APPLE_DEVICE_PROPERTIES_GUID, "91bd12fe-f6c3-44fb-a5b7-5122ab303ae0"},
        {"Apple set OS", APPLE_SET_OS_GUID, "c5c5da95-7d5c-45e6-b2f1-3fd52bb10077"},
        {"initrd media", ORVEK_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
        {"random seed table", RANDOM_SEED_TABLE_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {"boot memory map table", BOOT_MEMMAP_TABLE_GUID, "e482987b-35c7-4400-a8c2-9a17e41f07cc"},
        {"event log table", EVENT_LOG_TABLE_GUID, "0a1db903-3f09-47fe-9ce2-d571a875587d"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides carry their length, so a record that is not 16 bytes long fails as well as
        // one with a wrong byte.
        EXPECT_EQ(bytes_of(c.guid), bytes_of_text(c.text));
    }
}

TEST(FirmwareGuids, InitrdMediaGuidMatchesTheDevicePathBytes) {
    // The device path carries this GUID as raw bytes; they are fixed independently of the text form.
    const unsigned char expected[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                        0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    // The text form starts with 5568e427 and these bytes with 27 e4 68 55. A byte-order mistake
    // made both in bytes_of_text() and in the constants would pass the test above, but not this
    // one.
    EXPECT_EQ(std::memcmp(&ORVEK_EFI_INITRD_MEDIA_GUID, expected, 16), 0);
}

// Two tables or protocols under one GUID would be taken for each other. The list is picked by
// hand, so a further GUID is compared only once it is added here.
TEST(FirmwareGuids, AllDistinct) {
    const efi_guid* all[] = {&EFI_LOADED_IMAGE_PROTOCOL_GUID, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                             &EFI_PCI_IO_PROTOCOL_GUID,       &DXE_SERVICES_TABLE_GUID,
                             &BOOT_MEMMAP_TABLE_GUID,         &EVENT_LOG_TABLE_GUID,
                             &RANDOM_SEED_TABLE_GUID,         &ORVEK_EFI_INITRD_MEDIA_GUID};
    // Starting j at i + 1 compares a pair once and no entry with itself: 8 entries give 28 pairs.
    for (size_t i = 0; i < std::size(all); ++i)
        for (size_t j = i + 1; j < std::size(all); ++j)
            EXPECT_NE(bytes_of(*all[i]), bytes_of(*all[j])) << i << " " << j;
}

}  // namespace
