// A small IA-32 UEFI loader of our own for the boot image's 32-bit ways in. It loads \orvek.efi from its
// own device with LoadImage and then, as \orvek-loader.txt says ("compat", "handover COMMAND LINE",
// "handover-sectors COMMAND LINE" or "again STEP... [-- COMMAND LINE]"):
//   compat    finds the image's .compat record and calls that entry with the image handle and the system
//             table, as 32-bit firmware would;
//   handover  fills a boot_params of its own from the image's boot header (command line, loader id) and
//             calls the 32-bit handover entry, with the image's memory beyond its file bytes dirty, as a
//             loader's uncleared memory would be;
//   handover-low  the same with a copy of the loaded image placed below 16 MiB;
//   handover-sectors  as handover, with a record that starts as the image file's first sectors, read straight
//             into it and never cleared, as a loader does that takes the file's head for its record: the
//             header's bytes stay in every field the loader does not set, uncleared_flag and
//             secure_boot_state included; the loader adds an initrd of its own (a page of a known pattern)
//             and reports those fields as it hands the record over;
//   again     enters the same loaded image once per step, in order, as a loader that tries again after a
//             failed boot does (the steps are told at run_again).
// A status coming back is printed with whether EBX, EDI and EBP came back as they were and which parts of
// the processor's state the entry left changed. Whatever returns to the loader is reported ("LREPORT
// key=value" on the console) before it ends the run through the exit device: the loader regained control.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

namespace {

#include "tests/efi/loader_app/loader_image.h"
#include "tests/efi/loader_app/processor_state32.h"

constexpr UINTN SECTION_VIRTUAL_ADDRESS = 12;
constexpr EFI_PHYSICAL_ADDRESS BELOW_16_MIB = 0xffffff;
constexpr UINT8 COMPAT_KIND_ENTRY_POINT = 1;
constexpr UINT16 MACHINE_I386 = 0x14c;
constexpr UINTN PAYLOAD_OFFSET = 0x248;
constexpr UINTN PAYLOAD_LENGTH = 0x24c;
constexpr UINTN IMAGE_ALIGNMENT = 0x230;
constexpr UINTN INPLACE_SIZE = 0x260;
constexpr UINT8 PAYLOAD_DAMAGE = 0x10;
constexpr UINT32 CR0_PAGING = 0x80000000;
constexpr UINTN STEPS_MAX = 8;

// The configuration file's text, NUL-terminated, or an empty string.
void read_config(EFI_HANDLE device, char* text) {
    const UINTN size = read_file(device, TEXT("orvek-loader.txt"), text, CONFIG_MAX - 1);
    text[size] = 0;
    for (UINTN i = 0; i < size; ++i)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = 0;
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

// Calls a 32-bit entry with the arguments on the stack and EBX, EDI and EBP holding patterns; reports as KEY
// the status if it comes back, whether those registers came back as they were, and what else changed.
UINT32 call_entry(const char* key, UINT32 entry, UINT32 a1, UINT32 a2, UINT32 a3) {
    // seen[2] carries the third argument in and EBP's value out.
    UINT32 seen[3] = {0, 0, a3};
    UINT32 status = entry;
    // FS and GS null for the call, unlike DS: an entry must give each segment register back as it was.
    UINT16 fs, gs;
    asm volatile("movw %%fs, %0\n\tmovw %%gs, %1" : "=r"(fs), "=r"(gs));
    asm volatile("movw %w0, %%fs\n\tmovw %w0, %%gs" ::"r"(0));
    processor_state before, after;
    read_processor_state(&before);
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
    read_processor_state(&after);
    asm volatile("movw %w0, %%fs\n\tmovw %w1, %%gs" ::"r"(fs), "r"(gs));
    Print(TEXT("LREPORT %a_status=0x%x\n"), key, status);
    Print(TEXT("LREPORT %a_registers_kept=%d\n"), key,
          seen[0] == 0x5eb15eb1 && seen[1] == 0x5ed15ed1 && seen[2] == 0x5eb05eb0);
    report_changes(key, before, after);
    return status;
}

UINT32 run_compat(const char* key, EFI_HANDLE image, EFI_SYSTEM_TABLE* table, const UINT8* base) {
    const UINT32 entry = compat_entry(base);
    Print(TEXT("LREPORT compat_entry=0x%x\n"), entry);
    if (!entry)
        return 0;
    return call_entry(key, UINT32(UINTN(base)) + entry, UINT32(UINTN(image)), UINT32(UINTN(table)), 0);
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

// One page below 4 GiB, or 0.
EFI_PHYSICAL_ADDRESS low_page() {
    EFI_PHYSICAL_ADDRESS page = 0xffffffff;
    if (uefi_call_wrapper(BS->AllocatePages, 4, AllocateMaxAddress, EfiLoaderData, 1, &page) != EFI_SUCCESS)
        return 0;
    return page;
}

// A boot_params of the loader's own below 4 GiB, or 0: cleared, with the image's boot header copied in, or,
// given the device the image file lies on, that file's first sectors never cleared; then the loader's id and
// the command line.
UINT32 own_record(const UINT8* base, const char* command_line, EFI_HANDLE sectors_from = nullptr) {
    const EFI_PHYSICAL_ADDRESS params = low_page(), text = low_page();
    if (!params || !text) {
        Print(TEXT("LREPORT record=no memory\n"));
        return 0;
    }
    UINT8* bp = reinterpret_cast<UINT8*>(UINTN(params));
    if (sectors_from) {
        if (read_file(sectors_from, TEXT("orvek.efi"), bp, BOOT_PARAMS_SIZE) != BOOT_PARAMS_SIZE) {
            Print(TEXT("LREPORT record=no image sectors\n"));
            return 0;
        }
    } else {
        ZeroMem(bp, BOOT_PARAMS_SIZE);
        const UINTN header_end = 0x202 + base[HEADER_JUMP_LENGTH];
        CopyMem(bp + HEADER_START, const_cast<UINT8*>(base) + HEADER_START, header_end - HEADER_START);
    }
    bp[LOADER_ID] = OWN_LOADER_ID;
    char* line = reinterpret_cast<char*>(UINTN(text));
    UINTN n = 0;
    for (; command_line[n] && n < EFI_PAGE_SIZE - 1; ++n)
        line[n] = command_line[n];
    line[n] = 0;
    write32(bp + CMDLINE_ADDR_LO, UINT32(text));
    return UINT32(params);
}

const UINT8* protected_mode_part(const UINT8* base) { return base + (UINTN(base[SETUP_SECTOR_COUNT]) + 1) * 512; }

UINT32 enter_handover(const char* key, EFI_HANDLE image, EFI_SYSTEM_TABLE* table, const UINT8* base, UINT32 params) {
    dirty_beyond_file_bytes(const_cast<UINT8*>(base));
    Print(TEXT("LREPORT handover_params=0x%x\n"), params);
    return call_entry(key, UINT32(UINTN(protected_mode_part(base))) + read32(base + HANDOVER_ENTRY_OFFSET),
                      UINT32(UINTN(image)), UINT32(UINTN(table)), params);
}

UINT32 run_handover(const char* key, EFI_HANDLE image, EFI_SYSTEM_TABLE* table, const UINT8* base,
                    const char* command_line) {
    const UINT32 params = own_record(base, command_line);
    return params ? enter_handover(key, image, table, base, params) : 0;
}

// The handover with a record that starts as the image file's first sectors on device, never cleared, and the
// loader's initrd.
void run_handover_sectors(EFI_HANDLE image, EFI_SYSTEM_TABLE* table, const UINT8* base, EFI_HANDLE device,
                          const char* command_line) {
    const UINT32 params = own_record(base, command_line, device);
    if (!params)
        return;
    const EFI_PHYSICAL_ADDRESS initrd = low_page();
    if (!initrd) {
        Print(TEXT("LREPORT initrd=no memory\n"));
        return;
    }
    UINT8* bp = reinterpret_cast<UINT8*>(UINTN(params));
    place_initrd(bp, initrd);
    report_record(bp);
    enter_handover("handover", image, table, base, params);
}

// A copy of the loaded image whose protected-mode part starts on the image's alignment, in pages taken from
// the firmware up to the end of the image's in-place span there: the memory a boot through the 32-bit head
// uses (it decodes the kernel proper at that start and moves the image up to the span's end).
const UINT8* copy_aligned(const UINT8* base) {
    const UINT32 setup = UINT32(protected_mode_part(base) - base);
    const UINT32 alignment = read32(base + IMAGE_ALIGNMENT);
    const UINT32 span = read32(base + INPLACE_SIZE);
    const UINT32 image = size_of_image(base) - setup;
    EFI_PHYSICAL_ADDRESS start = 0xffffffff;
    if (uefi_call_wrapper(BS->AllocatePages, 4, AllocateMaxAddress, EfiLoaderCode,
                          EFI_SIZE_TO_PAGES(setup + alignment + (span > image ? span : image)), &start) != EFI_SUCCESS)
        return nullptr;
    const UINT32 head = (UINT32(start) + setup + alignment - 1) & ~(alignment - 1);
    UINT8* copy = reinterpret_cast<UINT8*>(UINTN(head - setup));
    CopyMem(copy, const_cast<UINT8*>(base), size_of_image(base));
    Print(TEXT("LREPORT copy_head=0x%x\n"), head);
    return copy;
}

// Flips one byte in the middle of the image's packed payload; a second call puts it back.
void flip_payload_byte(const UINT8* base) {
    UINT8* part = const_cast<UINT8*>(protected_mode_part(base));
    part[read32(base + PAYLOAD_OFFSET) + read32(base + PAYLOAD_LENGTH) / 2] ^= PAYLOAD_DAMAGE;
}

// The load options the .compat entry reads: the command line widened to UTF-16.
void set_load_options(EFI_LOADED_IMAGE* loaded, const char* command_line) {
    UINTN n = 0;
    while (command_line[n])
        ++n;
    CHAR16* options = static_cast<CHAR16*>(AllocatePool((n + 1) * sizeof(CHAR16)));
    if (!options)
        return;
    for (UINTN i = 0; i <= n; ++i)
        options[i] = CHAR16(UINT8(command_line[i]));
    loaded->LoadOptions = options;
    loaded->LoadOptionsSize = UINT32((n + 1) * sizeof(CHAR16));
}

// Enters the 32-bit head as a 32-bit boot loader, or a firmware falling back to the legacy entry, does:
// interrupts off, paging off, ESI = a record of the loader's own. Never returns.
[[noreturn]] void enter_head32(const UINT8* base, UINT32 params) {
    const UINT32 head = UINT32(UINTN(protected_mode_part(base)));
    Print(TEXT("LREPORT head32_params=0x%x\n"), params);
    asm volatile(
        "cli\n\t"
        "movl %%cr0, %%eax\n\t"
        "andl %2, %%eax\n\t"
        "movl %%eax, %%cr0\n\t"
        "jmp *%0"
        :
        : "c"(head), "S"(params), "i"(~CR0_PAGING)
        : "eax", "memory");
    __builtin_unreachable();
}

void append(char* line, UINTN* length, const char* text) {
    while (*text)
        line[(*length)++] = *text++;
    line[*length] = 0;
}

// "again [aligned] STEP[/WORD]... [-- COMMAND LINE]": one entry into the same loaded image per step, each with
// the command line followed by the step's WORD, if any, and " step=N" (N from 1), its results reported
// under the key "stepN":
//   compat, handover              the .compat or the 32-bit handover entry;
//   compat:damaged, handover:damaged  the same with one byte of the packed payload flipped, put back when
//                                 the entry returns;
//   compat:bad-table              the .compat entry given a copy of the system table with a wrong signature;
//   head32                        the 32-bit head, paging off, with a record of the loader's own (a loader, or
//                                 firmware falling back to the legacy entry); the last step that can run.
// "aligned" first: all steps work on a copy whose protected-mode part lies on the image's alignment, where a
// boot through the 32-bit head decodes the kernel proper in pages the loader holds.
void run_again(EFI_HANDLE image, EFI_SYSTEM_TABLE* table, EFI_LOADED_IMAGE* loaded, const UINT8* base, char* steps) {
    char* command_line = steps;
    while (*command_line && !starts_with(command_line, "--"))
        ++command_line;
    if (*command_line) {
        *command_line = 0;
        command_line += command_line[2] ? 3 : 2;
    }
    while (*steps == ' ')
        ++steps;
    if (starts_with(steps, "aligned")) {
        base = copy_aligned(base);
        if (!base) {
            Print(TEXT("LREPORT copy=no memory\n"));
            return;
        }
        steps += 7;
    }
    char line[CONFIG_MAX + 8];
    char key[8] = "step0";
    for (UINTN n = 1; n <= STEPS_MAX; ++n) {
        while (*steps == ' ')
            ++steps;
        if (!*steps)
            return;
        char* step = steps;
        while (*steps && *steps != ' ')
            ++steps;
        if (*steps)
            *steps++ = 0;
        key[4] = char('0' + n);
        Print(TEXT("LREPORT %a=%a\n"), key, step);
        // The config's text bounds both parts, so the line has room for them and the step's number.
        char* extra = step;
        while (*extra && *extra != '/')
            ++extra;
        UINTN length = 0;
        append(line, &length, command_line);
        if (*extra) {
            *extra++ = 0;
            append(line, &length, " ");
            append(line, &length, extra);
        }
        append(line, &length, " step=");
        append(line, &length, key + 4);
        const bool damaged = starts_with(step, "compat:damaged") || starts_with(step, "handover:damaged");
        if (damaged)
            flip_payload_byte(base);
        if (starts_with(step, "compat") || starts_with(step, "compat:damaged")) {
            set_load_options(loaded, line);
            run_compat(key, image, table, base);
        } else if (starts_with(step, "compat:bad-table")) {
            EFI_SYSTEM_TABLE copy = *table;
            copy.Hdr.Signature = 0;
            run_compat(key, image, &copy, base);
        } else if (starts_with(step, "handover") || starts_with(step, "handover:damaged")) {
            run_handover(key, image, table, base, line);
        } else if (starts_with(step, "head32")) {
            if (const UINT32 params = own_record(base, line))
                enter_head32(base, params);
            return;
        } else {
            Print(TEXT("LREPORT %a_status=unknown step\n"), key);
        }
        if (damaged)
            flip_payload_byte(base);
    }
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
        processor_state caller;
        read_processor_state(&caller);
        report_state(caller);
        if (starts_with(config, "handover-sectors")) {
            run_handover_sectors(image, table, base, own->DeviceHandle, config[16] ? config + 17 : "");
        } else if (starts_with(config, "handover-low")) {
            if (const UINT8* low = copy_below_16_mib(base))
                run_handover("handover", image, table, low, config[12] ? config + 13 : "");
        } else if (starts_with(config, "handover")) {
            run_handover("handover", image, table, base, config[8] ? config + 9 : "");
        } else if (starts_with(config, "again")) {
            run_again(image, table, loaded, base, config + 5);
        } else {
            run_compat("compat", image, table, base);
        }
    }
    end_run();
}
