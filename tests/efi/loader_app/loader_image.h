// What both loader applications read of the boot image file and write into their own boot_params: the fixed
// places of the PE headers and the boot header, little-endian byte access, the loader's initrd, the report of
// a record as it is handed over, and the end of a run through the exit device once the loader has control
// again. Included after <efi.h>, inside each loader's own namespace.
#pragma once

#define TEXT(s) reinterpret_cast<CHAR16*>(const_cast<char16_t*>(u"" s))
// A firmware call through gnu-efi's wrapper: the x64 one changes to the firmware's calling convention and takes
// the function as a plain address; the IA-32 one is a direct call.
#if defined(__x86_64__)
#define FIRMWARE_CALL(function, count, ...) uefi_call_wrapper(reinterpret_cast<void*>(function), count, __VA_ARGS__)
#else
#define FIRMWARE_CALL(function, count, ...) uefi_call_wrapper(function, count, __VA_ARGS__)
#endif

constexpr UINT16 EXIT_DEVICE = 0xf4;
constexpr UINT8 EXIT_LOADER_REGAINED_CONTROL = 0x20;

// The image file's fixed places (the MZ/PE headers and the boot header within them).
constexpr UINTN PE_OFFSET_FIELD = 0x3c;
constexpr UINTN COFF_SECTION_COUNT = 6;
constexpr UINTN COFF_OPTIONAL_HEADER_SIZE = 20;
constexpr UINTN COFF_HEADER_END = 24;
constexpr UINTN SECTION_ENTRY_SIZE = 40;
constexpr UINTN SECTION_RAW_SIZE = 16;
constexpr UINTN SECTION_RAW_POINTER = 20;
constexpr UINTN OPTIONAL_SIZE_OF_IMAGE = 56;
constexpr UINT8 DIRT = 0xa5;

constexpr UINTN BOOT_PARAMS_SIZE = 0x1000;
constexpr UINTN HEADER_START = 0x1f1;
constexpr UINTN HEADER_JUMP_LENGTH = 0x201;  // the header ends at 0x202 + this byte
constexpr UINTN SETUP_SECTOR_COUNT = 0x1f1;
constexpr UINTN LOADER_ID = 0x210;
constexpr UINTN CMDLINE_ADDR_LO = 0x228;
constexpr UINTN HANDOVER_ENTRY_OFFSET = 0x264;
constexpr UINT8 OWN_LOADER_ID = 0xe1;
// The record's fields that a loader which never cleared it leaves holding the image file's bytes.
constexpr UINTN INITRD_ADDR_LO = 0x218;
constexpr UINTN INITRD_SIZE_LO = 0x21c;
constexpr UINTN INITRD_ADDR_HI = 0x0c0;
constexpr UINTN INITRD_SIZE_HI = 0x0c4;
constexpr UINTN CMDLINE_ADDR_HI = 0x0c8;
constexpr UINTN SECURE_BOOT_STATE = 0x1ec;
constexpr UINTN UNCLEARED_FLAG = 0x1ef;
constexpr UINT32 INITRD_SIZE = 3000;

constexpr UINTN CONFIG_MAX = 1024;

inline UINT32 read32(const UINT8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (UINT32(p[3]) << 24); }
inline UINT16 read16(const UINT8* p) { return UINT16(p[0] | (p[1] << 8)); }
inline void write32(UINT8* p, UINT32 v) {
    for (int i = 0; i < 4; ++i)
        p[i] = UINT8(v >> (8 * i));
}

// Reads up to size bytes from the start of the file name on device; the count read, 0 when there is no file.
inline UINTN read_file(EFI_HANDLE device, CHAR16* name, void* buffer, UINTN size) {
    EFI_FILE_HANDLE root = LibOpenRoot(device);
    EFI_FILE_HANDLE file;
    if (!root || FIRMWARE_CALL(root->Open, 5, root, &file, name, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
        return 0;
    if (FIRMWARE_CALL(file->Read, 3, file, &size, buffer) != EFI_SUCCESS)
        size = 0;
    FIRMWARE_CALL(file->Close, 1, file);
    return size;
}

// Fills the page at initrd with the loader's initrd (INITRD_SIZE bytes of a known pattern) and names it in the
// record's low fields alone, as a loader that passes a 32-bit address and size does.
inline void place_initrd(UINT8* bp, EFI_PHYSICAL_ADDRESS initrd) {
    UINT8* data = reinterpret_cast<UINT8*>(UINTN(initrd));
    for (UINT32 i = 0; i < INITRD_SIZE; ++i)
        data[i] = UINT8(i * 7 + 3);
    write32(bp + INITRD_ADDR_LO, UINT32(initrd));
    write32(bp + INITRD_SIZE_LO, INITRD_SIZE);
    Print(TEXT("LREPORT initrd_addr=0x%lx\n"), initrd);
}

// Reports the fields of the record, as it goes to the entry, that only the image can make sound again.
inline void report_record(const UINT8* bp) {
    Print(TEXT("LREPORT record.uncleared_flag=0x%x\n"), bp[UNCLEARED_FLAG]);
    Print(TEXT("LREPORT record.secure_boot_state=0x%x\n"), bp[SECURE_BOOT_STATE]);
    Print(TEXT("LREPORT record.high_halves=0x%x 0x%x 0x%x\n"), read32(bp + INITRD_ADDR_HI), read32(bp + INITRD_SIZE_HI),
          read32(bp + CMDLINE_ADDR_HI));
}

[[noreturn]] inline void end_run() {
    asm volatile("outb %0, %1" ::"a"(EXIT_LOADER_REGAINED_CONTROL), "Nd"(EXIT_DEVICE));
    for (;;)
        asm volatile("hlt");
}
