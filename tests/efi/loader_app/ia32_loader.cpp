// A small IA-32 UEFI loader of our own for the boot image's 32-bit ways in. It loads \orvek.efi from its
// own device with LoadImage and then, as \orvek-loader.txt says ("compat" or "handover COMMAND LINE"):
//   compat    finds the image's .compat record and calls that entry with the image handle and the system
//             table, as 32-bit firmware would; a status coming back is printed with whether EBX, EDI and
//             EBP came back as they were;
//   handover  fills a boot_params of its own from the image's boot header (command line, loader id) and
//             calls the 32-bit handover entry, with the image's memory beyond its file bytes dirty, as a
//             loader's uncleared memory would be;
//   handover-low  the same with a copy of the loaded image placed below 16 MiB.
// Whatever returns to the loader is reported ("LREPORT key=value" on the console) before it ends the run
// through the exit device: the loader regained control.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

namespace {

#include "tests/efi/loader_app/loader_image.h"

constexpr UINTN SECTION_VIRTUAL_ADDRESS = 12;
constexpr EFI_PHYSICAL_ADDRESS BELOW_16_MIB = 0xffffff;
constexpr UINT8 COMPAT_KIND_ENTRY_POINT = 1;
constexpr UINT16 MACHINE_I386 = 0x14c;

// The configuration file's text, NUL-terminated, or an empty string.
void read_config(EFI_HANDLE device, char* text) {
    text[0] = 0;
    EFI_FILE_HANDLE root = LibOpenRoot(device);
    EFI_FILE_HANDLE file;
    if (!root || root->Open(root, &file, TEXT("orvek-loader.txt"), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
        return;
    UINTN size = CONFIG_MAX - 1;
    if (file->Read(file, &size, text) != EFI_SUCCESS)
        size = 0;
    text[size] = 0;
    for (UINTN i = 0; i < size; ++i)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = 0;
    file->Close(file);
}

bool starts_with(const char* text, const char* word) {
    while (*word)
        if (*text++ != *word++)
            return false;
    return *text == 0 || *text == ' ';
}

// The 32-bit entry the .compat section names, or 0.
UINT32 compat_entry(const UINT8* base) {
    const UINT8* pe = base + read32(base + PE_OFFSET_FIELD);
    const UINT16 sections = read16(pe + COFF_SECTION_COUNT);
    const UINT8* section = pe + COFF_HEADER_END + read16(pe + COFF_OPTIONAL_HEADER_SIZE);
    for (UINT16 i = 0; i < sections; ++i, section += SECTION_ENTRY_SIZE) {
        if (CompareMem(section, ".compat", 8) != 0)
            continue;
        const UINT8* record = base + read32(section + SECTION_VIRTUAL_ADDRESS);
        while (record[0] != 0) {
            if (record[0] == COMPAT_KIND_ENTRY_POINT && read16(record + 2) == MACHINE_I386)
                return read32(record + 4);
            record += record[1] ? record[1] : 8;
        }
    }
    return 0;
}

// Calls a 32-bit entry with the arguments on the stack and EBX, EDI and EBP holding patterns; reports the
// status if it comes back and whether those registers came back as they were.
void call_entry(const char* road, UINT32 entry, UINT32 a1, UINT32 a2, UINT32 a3) {
    // seen[2] carries the third argument in and EBP's value out.
    UINT32 seen[3] = {0, 0, a3};
    UINT32 status = entry;
    asm volatile(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "pushl %%edi\n\t"
        "movl $0x5eb15eb1, %%ebx\n\t"
        "movl $0x5ed15ed1, %%edi\n\t"
        "movl $0x5eb05eb0, %%ebp\n\t"
        "pushl 8(%%esi)\n\t"
        "pushl %%edx\n\t"
        "pushl %%ecx\n\t"
        "call *%%eax\n\t"
        "addl $12, %%esp\n\t"
        "movl %%ebx, 0(%%esi)\n\t"
        "movl %%edi, 4(%%esi)\n\t"
        "movl %%ebp, 8(%%esi)\n\t"
        "popl %%edi\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp\n\t"
        : "+a"(status)
        : "c"(a1), "d"(a2), "S"(seen)
        : "memory", "cc");
    Print(TEXT("LREPORT %a_status=0x%x\n"), road, status);
    Print(TEXT("LREPORT registers_kept=%d\n"), seen[0] == 0x5eb15eb1 && seen[1] == 0x5ed15ed1 && seen[2] == 0x5eb05eb0);
}

void run_compat(EFI_HANDLE image, EFI_SYSTEM_TABLE* table, const UINT8* base) {
    const UINT32 entry = compat_entry(base);
    Print(TEXT("LREPORT compat_entry=0x%x\n"), entry);
    if (entry)
        call_entry("compat", UINT32(UINTN(base)) + entry, UINT32(UINTN(image)), UINT32(UINTN(table)), 0);
}

UINT32 size_of_image(const UINT8* base) {
    return read32(base + read32(base + PE_OFFSET_FIELD) + COFF_HEADER_END + OPTIONAL_SIZE_OF_IMAGE);
}

// Fills the image's memory beyond the last file byte of its sections with DIRT: the zero-initialised data
// the handover entry must clear itself.
void dirty_beyond_file_bytes(UINT8* base) {
    const UINT8* pe = base + read32(base + PE_OFFSET_FIELD);
    const UINT16 sections = read16(pe + COFF_SECTION_COUNT);
    const UINT8* section = pe + COFF_HEADER_END + read16(pe + COFF_OPTIONAL_HEADER_SIZE);
    UINT32 file_end = 0;
    for (UINT16 i = 0; i < sections; ++i, section += SECTION_ENTRY_SIZE) {
        const UINT32 end = read32(section + SECTION_RAW_POINTER) + read32(section + SECTION_RAW_SIZE);
        file_end = end > file_end ? end : file_end;
    }
    SetMem(base + file_end, size_of_image(base) - file_end, DIRT);
    Print(TEXT("LREPORT dirty_from=0x%x\n"), file_end);
}

// A copy of the loaded image (its memory image, file offsets one to one) below 16 MiB, or null.
const UINT8* copy_below_16_mib(const UINT8* base) {
    const UINT32 size = size_of_image(base);
    EFI_PHYSICAL_ADDRESS low = BELOW_16_MIB;
    if (uefi_call_wrapper(BS->AllocatePages, 4, AllocateMaxAddress, EfiLoaderCode, EFI_SIZE_TO_PAGES(size), &low) !=
        EFI_SUCCESS)
        return nullptr;
    CopyMem(reinterpret_cast<void*>(UINTN(low)), const_cast<UINT8*>(base), size);
    Print(TEXT("LREPORT copy_base=0x%lx\n"), low);
    return reinterpret_cast<const UINT8*>(UINTN(low));
}

void run_handover(EFI_HANDLE image, EFI_SYSTEM_TABLE* table, const UINT8* base, const char* command_line) {
    EFI_PHYSICAL_ADDRESS params = 0xffffffff, text = 0xffffffff;
    if (uefi_call_wrapper(BS->AllocatePages, 4, AllocateMaxAddress, EfiLoaderData, 1, &params) != EFI_SUCCESS ||
        uefi_call_wrapper(BS->AllocatePages, 4, AllocateMaxAddress, EfiLoaderData, 1, &text) != EFI_SUCCESS) {
        Print(TEXT("LREPORT handover=no memory\n"));
        return;
    }
    UINT8* bp = reinterpret_cast<UINT8*>(UINTN(params));
    ZeroMem(bp, BOOT_PARAMS_SIZE);
    const UINTN header_end = 0x202 + base[HEADER_JUMP_LENGTH];
    CopyMem(bp + HEADER_START, const_cast<UINT8*>(base) + HEADER_START, header_end - HEADER_START);
    bp[LOADER_ID] = OWN_LOADER_ID;
    char* line = reinterpret_cast<char*>(UINTN(text));
    UINTN n = 0;
    for (; command_line[n] && n < EFI_PAGE_SIZE - 1; ++n)
        line[n] = command_line[n];
    line[n] = 0;
    write32(bp + CMDLINE_ADDR_LO, UINT32(text));

    dirty_beyond_file_bytes(const_cast<UINT8*>(base));
    const UINT8* part = base + (UINTN(base[SETUP_SECTOR_COUNT]) + 1) * 512;
    Print(TEXT("LREPORT handover_params=0x%lx\n"), params);
    call_entry("handover", UINT32(UINTN(part)) + read32(bp + HANDOVER_ENTRY_OFFSET), UINT32(UINTN(image)),
               UINT32(UINTN(table)), UINT32(params));
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE self, EFI_SYSTEM_TABLE* table) {
    InitializeLib(self, table);
    EFI_LOADED_IMAGE* own;
    uefi_call_wrapper(BS->HandleProtocol, 3, self, &LoadedImageProtocol, reinterpret_cast<void**>(&own));
    char config[CONFIG_MAX];
    read_config(own->DeviceHandle, config);

    EFI_HANDLE image = nullptr;
    EFI_DEVICE_PATH* path = FileDevicePath(own->DeviceHandle, TEXT("\\orvek.efi"));
    EFI_STATUS status = uefi_call_wrapper(BS->LoadImage, 6, FALSE, self, path, nullptr, 0, &image);
    Print(TEXT("LREPORT load_image=0x%x\n"), status);
    if (status == EFI_SUCCESS) {
        EFI_LOADED_IMAGE* loaded;
        uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, reinterpret_cast<void**>(&loaded));
        const UINT8* base = static_cast<const UINT8*>(loaded->ImageBase);
        Print(TEXT("LREPORT image_base=0x%x\n"), UINTN(base));
        if (starts_with(config, "handover-low")) {
            if (const UINT8* low = copy_below_16_mib(base))
                run_handover(image, table, low, config[12] ? config + 13 : "");
        } else if (starts_with(config, "handover")) {
            run_handover(image, table, base, config[8] ? config + 9 : "");
        } else {
            run_compat(image, table, base);
        }
    }
    end_run();
}
