// The thunk probe: an image whose EFI stub is this file. Entered from 32-bit firmware through the real
// 32-bit entries, head32_start and mixed_mode_resume64, it calls a 32-bit function of its own and real
// firmware services through call_firmware32 and reports on COM1, as "PROBE key=value" lines, what the
// words, the statuses and the processor state before, inside and after each call were. Then it ends the
// run through the exit device.
#include <cstdint>

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/image_layout.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_state.h"
#include "tests/efi/thunk_probe/probe_seen.h"

extern "C" u32 probe_seen[SEEN_WORDS];
extern "C" char probe_firmware_function32[];

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 COM1_LINE_STATUS = COM1 + 5;
constexpr u8 LINE_STATUS_THR_EMPTY = 0x20;
constexpr u16 EXIT_DEVICE = 0xf4;
constexpr u8 EXIT_DONE = 0x10;
constexpr efi_status EFI_LOAD_ERROR = 0x8000000000000001;

void out8(u16 port, u8 value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
u8 in8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void put_char(char c) {
    while (!(in8(COM1_LINE_STATUS) & LINE_STATUS_THR_EMPTY)) {}
    out8(COM1, u8(c));
}
void put_text(const char* s) {
    while (*s)
        put_char(*s++);
}
void put_hex(u64 value) {
    put_text("0x");
    int shift = 60;
    while (shift > 0 && (value >> shift) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}
void report_value(const char* key, u64 value) {
    put_text(key);
    put_char('=');
    put_hex(value);
    put_char('\n');
}
void report(const char* key, u64 value) {
    put_text("PROBE ");
    report_value(key, value);
}

// The processor state the thunk promises to give back.
struct [[gnu::packed]] table_register {
    u16 limit;
    u64 base;
};
struct cpu_state {
    u64 cr0, cr3, cr4, efer;
    table_register gdtr, idtr;
    u16 cs, ds, es, ss, fs, gs;
};

u64 read_efer() {
    u32 low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(0xc0000080u));
    return (u64{high} << 32) | low;
}

cpu_state read_cpu_state() {
    cpu_state s{};
    asm volatile("mov %%cr0, %0" : "=r"(s.cr0));
    asm volatile("mov %%cr3, %0" : "=r"(s.cr3));
    asm volatile("mov %%cr4, %0" : "=r"(s.cr4));
    s.efer = read_efer();
    asm volatile("sgdt %0" : "=m"(s.gdtr));
    asm volatile("sidt %0" : "=m"(s.idtr));
    asm volatile("mov %%cs, %0" : "=r"(s.cs));
    asm volatile("mov %%ds, %0" : "=r"(s.ds));
    asm volatile("mov %%es, %0" : "=r"(s.es));
    asm volatile("mov %%ss, %0" : "=r"(s.ss));
    asm volatile("mov %%fs, %0" : "=r"(s.fs));
    asm volatile("mov %%gs, %0" : "=r"(s.gs));
    return s;
}

// 1 when the stub's state came back: CR3, CR4, EFER, the descriptor tables and DS, ES, SS as before,
// FS and GS null.
u64 state_kept(const cpu_state& before, const cpu_state& after) {
    return after.cr0 == before.cr0 && after.cr3 == before.cr3 && after.cr4 == before.cr4 && after.efer == before.efer &&
           after.gdtr.limit == before.gdtr.limit && after.gdtr.base == before.gdtr.base &&
           after.idtr.limit == before.idtr.limit && after.idtr.base == before.idtr.base && after.cs == before.cs &&
           after.ds == before.ds && after.es == before.es && after.ss == before.ss && after.fs == 0 && after.gs == 0;
}

// The probe's own function, reachable through the same typed layer as a firmware table member.
template <class L>
struct probe_table {
    typename L::template fn<efi_status(u32, u32, u32, u32, u32)> five_words;
    typename L::template fn<efi_status(u32, efi_u64, u32)> split_length;
};

// What the function saw of the call named name: its eight words, and the firmware's paging, segments and
// long mode off inside it.
void report_seen_call(const char* name, const firmware32_record& fw) {
    auto seen = [name](const char* key, u64 value) {
        put_text("PROBE ");
        put_text(name);
        put_char('.');
        report_value(key, value);
    };
    put_text("PROBE ");
    put_text(name);
    put_text(".words=");
    for (int i = 0; i < 8; ++i) {
        put_hex(probe_seen[SEEN_WORD_0 + i]);
        put_char(i < 7 ? ',' : '\n');
    }
    seen("inside.cr0_is_firmwares", probe_seen[SEEN_CR0] == fw.firmware_cr0);
    seen("inside.cr3_is_firmwares", probe_seen[SEEN_CR3] == fw.firmware_cr3);
    seen("inside.cr4_is_firmwares", probe_seen[SEEN_CR4] == fw.firmware_cr4);
    seen("inside.efer", probe_seen[SEEN_EFER]);
    seen("inside.cs_is_firmwares", probe_seen[SEEN_CS] == fw.firmware_cs);
    seen("inside.ds_is_firmwares", probe_seen[SEEN_DS] == fw.firmware_ds);
    seen("inside.ss_is_firmwares", probe_seen[SEEN_SS] == fw.firmware_ds);
}

// Calls call_firmware32 with R12 .. R15 holding patterns and tells whether they came back whole.
u64 callee_saved_registers_kept(u32 function) {
    u64 r12, r13, r14, r15;
    asm volatile(
        "movabsq $0x1212121234343434, %%r12\n\t"
        "movabsq $0x1313131356565656, %%r13\n\t"
        "movabsq $0x1414141478787878, %%r14\n\t"
        "movabsq $0x151515159a9a9a9a, %%r15\n\t"
        "subq $8, %%rsp\n\t"
        "pushq $0\n\t"
        "pushq $0\n\t"
        "pushq $0\n\t"
        "call call_firmware32\n\t"
        "addq $32, %%rsp\n\t"
        "movq %%r12, %0\n\t"
        "movq %%r13, %1\n\t"
        "movq %%r14, %2\n\t"
        "movq %%r15, %3\n\t"
        : "=m"(r12), "=m"(r13), "=m"(r14), "=m"(r15), "+D"(function)
        :
        : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory");
    return r12 == 0x1212121234343434 && r13 == 0x1313131356565656 && r14 == 0x1414141478787878 &&
           r15 == 0x151515159a9a9a9a;
}

// Whether the loader's command line holds word.
bool command_line_has(u64 params, const char* word) {
    if (!params)
        return false;
    const char* line =
        reinterpret_cast<const char*>(boot_params_cmdline_address(*reinterpret_cast<const boot_params*>(params)));
    for (; line && *line; ++line) {
        const char *a = line, *b = word;
        while (*b && *a == *b)
            ++a, ++b;
        if (!*b)
            return true;
    }
    return false;
}

// Zero-initialised (volatile: read from memory, not known to be 0): the handover entry clears it, whatever
// the loader's memory held. Each boot marks it, so that an entry after a failed one shows whether the way
// back left the zero-initialised data zero again.
volatile u64 probe_zero_word;

constexpr efi_guid PROBE_VENDOR_GUID = make_guid(0x6f72766b, 0x7072, 0x6f62, 0x6520, 0x6e6f7661726e);

[[noreturn]] void probe_run(u64 handle, u64 table, u64 params) {
    const firmware32_record& fw = firmware32_state;
    report("zero_data_clear", probe_zero_word == 0);
    probe_zero_word = 1;
    report("firmware_is_64bit", firmware_is_64bit);
    report("params", params);
    report("handle_saved", handle == fw.saved_image_handle);
    report("table_saved", table == fw.saved_system_table);
    report("saved_params_addr", fw.saved_params_addr);
    report("stack_aligned", (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & 15) == 0);
    report("firmware_cr0", fw.firmware_cr0);
    report("firmware_cr3", fw.firmware_cr3);
    report("firmware_cr4", fw.firmware_cr4);
    u64 upper_zero = 1;
    for (int i = 6; i < 10; ++i)
        upper_zero &= fw.firmware_gdtr[i] == 0 && fw.firmware_idtr[i] == 0;
    report("table_images_upper_zero", upper_zero);
    // head32_start built the stub's page tables inside the image, wherever the firmware put it.
    u64 cr3;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    report("head", reinterpret_cast<uintptr_t>(_head));
    report("stub_cr3_in_image",
           cr3 >= reinterpret_cast<uintptr_t>(page_table_area) && cr3 < reinterpret_cast<uintptr_t>(image_end));

    const u32 function = u32(reinterpret_cast<uintptr_t>(probe_firmware_function32));
    // Room for either layout, as a firmware table would be read; only the 32-bit one is filled.
    union {
        probe_table<efi_layout32> ia32;
        probe_table<efi_layout64> x64;
    } own{.ia32 = {{function}, {function}}};
    const fw_ref<probe_table> own_ref{reinterpret_cast<uintptr_t>(&own)};

    cpu_state before = read_cpu_state();
    report("stub.cr4", before.cr4);
    report("stub.efer", before.efer);
    probe_seen[SEEN_STATUS] = 0x8000000E;
    efi_status status = firmware_call(own_ref, EFI_MEMBER(five_words), 0xA1u, 0xA2u, 0xA3u, 0xA4u, 0xA5u);
    report("five.status", status);
    report("five.state_kept", state_kept(before, read_cpu_state()));
    report_seen_call("five", fw);

    before = read_cpu_state();
    probe_seen[SEEN_STATUS] = 4;
    status = firmware_call(own_ref, EFI_MEMBER(split_length), 0xB1u, efi_u64{0x123456789ABCDEF0}, 0xB2u);
    report("split.status", status);
    report("split.state_kept", state_kept(before, read_cpu_state()));
    report_seen_call("split", fw);

    report("registers_kept", callee_saved_registers_kept(function));

    // Real firmware services through the same thunk: a missing variable, and text on the console.
    stub_state.system_table = {table};
    before = read_cpu_state();
    u64 size = 0;
    status = firmware_call(stub_runtime_services(), EFI_MEMBER(get_variable), u"OrvekProbeAbsent", &PROBE_VENDOR_GUID,
                           static_cast<u32*>(nullptr), &size, static_cast<void*>(nullptr));
    report("get_variable.status", status);
    report("get_variable.state_kept", state_kept(before, read_cpu_state()));

    const fw_ref<efi_simple_text_output> con_out{firmware_read(stub_state.system_table, EFI_MEMBER(con_out))};
    status = protocol_call(con_out, EFI_MEMBER(output_string), u"orvek thunk probe: through the firmware\r\n");
    report("output_string.status", status);

    // Many round trips, the firmware's timer free to interrupt inside them.
    u64 kept = 1;
    for (int i = 0; i < 200; ++i) {
        before = read_cpu_state();
        status = firmware_call(stub_boot_services(), EFI_MEMBER(stall), u64{50});
        kept &= status == 0 && state_kept(before, read_cpu_state());
    }
    report("stall_loop.state_kept", kept);
    report("done", 1);
    // The way back of a failed boot on this road: the status goes to the entry's caller, in the firmware's
    // state. On the .compat road always; on the handover road when the command line asks for it.
    if (params == 0 || command_line_has(params, "probe-return"))
        mixed_mode_return32(narrow_status64(EFI_LOAD_ERROR));
    out8(EXIT_DEVICE, EXIT_DONE);
    for (;;)
        asm volatile("hlt");
}

}  // namespace

// The roads from mixed_mode_resume64: the .compat entry's (as the PE entry, Microsoft convention) and the
// 32-bit handover's.
extern "C" [[gnu::ms_abi]] efi_status efi_image_entry(efi_handle handle, void* table) {
    probe_run(reinterpret_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(table), 0);
}

extern "C" [[noreturn]] void efi_stub_entry(u64 handle, u64 table, u64 params) { probe_run(handle, table, params); }
