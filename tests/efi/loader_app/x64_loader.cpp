// A small x64 UEFI loader of our own for the boot image's 64-bit handover entry, as a boot loader uses it. It
// loads \orvek.efi from its own device with LoadImage and then, as the first line of \orvek-loader.txt says
// ("handover COMMAND LINE" or "handover-sectors COMMAND LINE"), starts a boot_params of its own:
//   handover          cleared, with the image's boot header copied in;
//   handover-sectors  as the image file's first sectors, read straight into the record and never cleared, as
//                     a loader does that takes the file's head for its record: the header's bytes stay in
//                     every field the loader does not set, uncleared_flag and secure_boot_state included.
// Either way it names itself in the record (loader id 0xE1), adds the command line and an initrd of its own
// (a page of a known pattern), leaves the image's memory beyond its file bytes dirty, as a loader's uncleared
// memory would be, and calls efi_handover64 at handover_entry_offset + 0x200 with the image handle, the system
// table and the record (System V convention). What it did is reported as "LREPORT key=value" lines; should the
// entry return, the run ends through the exit device.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

namespace {

#include "tests/efi/loader_app/loader_image.h"

constexpr UINTN HANDOVER64_DISTANCE = 0x200;

// The configuration file's first line, NUL-terminated, or an empty string.
void read_config(EFI_HANDLE device, char* text) {
    const UINTN size = read_file(device, TEXT("orvek-loader.txt"), text, CONFIG_MAX - 1);
    text[size] = 0;
    for (UINTN i = 0; i < size; ++i)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = 0;
}

// The command line that follows the configuration's mode word, or null when the configuration names another
// mode.
const char* after_mode(const char* config, const char* word) {
    for (; *word; ++config, ++word)
        if (*config != *word)
            return nullptr;
    if (*config == ' ')
        return config + 1;
    return *config ? nullptr : config;
}

// Fills the image's memory beyond the last file byte of its sections with DIRT.
void dirty_beyond_file_bytes(UINT8* base) {
    const UINT8* pe = base + read32(base + PE_OFFSET_FIELD);
    const UINT16 sections = read16(pe + COFF_SECTION_COUNT);
    const UINT8* section = pe + COFF_HEADER_END + read16(pe + COFF_OPTIONAL_HEADER_SIZE);
    UINT32 file_end = 0;
    for (UINT16 i = 0; i < sections; ++i, section += SECTION_ENTRY_SIZE) {
        const UINT32 end = read32(section + SECTION_RAW_POINTER) + read32(section + SECTION_RAW_SIZE);
        file_end = end > file_end ? end : file_end;
    }
    const UINT32 size_of_image = read32(pe + COFF_HEADER_END + OPTIONAL_SIZE_OF_IMAGE);
    SetMem(base + file_end, size_of_image - file_end, DIRT);
}

// One page at or below 4 GiB, or 0.
EFI_PHYSICAL_ADDRESS low_page() {
    EFI_PHYSICAL_ADDRESS page = 0xffffffff;
    if (FIRMWARE_CALL(BS->AllocatePages, 4, AllocateMaxAddress, EfiLoaderData, 1, &page) != EFI_SUCCESS)
        return 0;
    return page;
}

// The record's first state: the image's first sectors, or cleared with the image's boot header. False when
// the file cannot give a whole record.
bool start_record(UINT8* bp, const UINT8* base, EFI_HANDLE device, bool from_sectors) {
    if (from_sectors)
        return read_file(device, TEXT("orvek.efi"), bp, BOOT_PARAMS_SIZE) == BOOT_PARAMS_SIZE;
    ZeroMem(bp, BOOT_PARAMS_SIZE);
    const UINTN header_end = 0x202 + base[HEADER_JUMP_LENGTH];
    CopyMem(bp + HEADER_START, base + HEADER_START, header_end - HEADER_START);
    return true;
}

void run_handover(EFI_HANDLE image, EFI_SYSTEM_TABLE* table, UINT8* base, EFI_HANDLE device, bool from_sectors,
                  const char* command_line) {
    EFI_PHYSICAL_ADDRESS params = low_page(), text = low_page(), initrd = low_page();
    if (!params || !text || !initrd) {
        Print(TEXT("LREPORT handover=no memory\n"));
        return;
    }
    UINT8* bp = reinterpret_cast<UINT8*>(params);
    if (!start_record(bp, base, device, from_sectors)) {
        Print(TEXT("LREPORT handover=no image sectors\n"));
        return;
    }
    bp[LOADER_ID] = OWN_LOADER_ID;

    char* line = reinterpret_cast<char*>(text);
    UINTN n = 0;
    for (; command_line[n] && n < EFI_PAGE_SIZE - 1; ++n)
        line[n] = command_line[n];
    line[n] = 0;
    write32(bp + CMDLINE_ADDR_LO, UINT32(text));

    place_initrd(bp, initrd);

    dirty_beyond_file_bytes(base);
    const UINT8* part = base + (UINTN(base[SETUP_SECTOR_COUNT]) + 1) * 512;
    const UINTN entry = UINTN(part) + read32(bp + HANDOVER_ENTRY_OFFSET) + HANDOVER64_DISTANCE;
    Print(TEXT("LREPORT handover_params=0x%lx\n"), params);
    report_record(bp);
    Print(TEXT("LREPORT handover64=0x%lx\n"), entry);
    reinterpret_cast<void (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*, UINT8*)>(entry)(image, table, bp);
    Print(TEXT("LREPORT handover=returned\n"));
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE* table) {
    InitializeLib(self, table);
    EFI_LOADED_IMAGE* own;
    FIRMWARE_CALL(BS->HandleProtocol, 3, self, &LoadedImageProtocol, reinterpret_cast<void**>(&own));
    char config[CONFIG_MAX];
    read_config(own->DeviceHandle, config);

    EFI_HANDLE image = nullptr;
    EFI_DEVICE_PATH* path = FileDevicePath(own->DeviceHandle, TEXT("\\orvek.efi"));
    EFI_STATUS status = FIRMWARE_CALL(BS->LoadImage, 6, FALSE, self, path, nullptr, 0, &image);
    Print(TEXT("LREPORT load_image=0x%lx\n"), status);
    if (status == EFI_SUCCESS) {
        EFI_LOADED_IMAGE* loaded;
        FIRMWARE_CALL(BS->HandleProtocol, 3, image, &LoadedImageProtocol, reinterpret_cast<void**>(&loaded));
        UINT8* base = static_cast<UINT8*>(loaded->ImageBase);
        const char* from_sectors = after_mode(config, "handover-sectors");
        const char* from_header = after_mode(config, "handover");
        if (from_sectors)
            run_handover(image, table, base, own->DeviceHandle, true, from_sectors);
        else if (from_header)
            run_handover(image, table, base, own->DeviceHandle, false, from_header);
        else
            Print(TEXT("LREPORT handover=no mode\n"));
    }
    end_run();
}
