// The real-mode processor behind platform.h, for the image. The setup runs with CS = DS = ES = SS, so an
// offset in the setup segment and a pointer are the same number; FS reaches every other segment.
#include "arch/x86/boot/platform.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"

// Only the address of this symbol is used, as an offset in the setup segment.
extern "C" u8 setup_bss_end[];

u32 setup_storage_end() { return static_cast<u32>(reinterpret_cast<uintptr_t>(setup_bss_end)); }

u16 setup_segment() {
    u16 ds;
    asm volatile("movw %%ds, %0" : "=rm"(ds));
    return ds;
}

u32 current_stack_pointer() {
    u32 sp;
    asm volatile("movl %%esp, %0" : "=rm"(sp));
    return sp;
}

void* setup_pointer(u32 offset) { return reinterpret_cast<void*>(static_cast<uintptr_t>(offset)); }

u16 setup_offset(const void* p) { return static_cast<u16>(reinterpret_cast<uintptr_t>(p)); }

namespace {

// FS is not restored afterwards; each far access loads it anew, so nothing may rely on its value
// between calls.
void set_fs(u16 segment) { asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory"); }

}  // namespace

u8 far_read8(u16 segment, u16 offset) {
    set_fs(segment);
    u8 v;
    // Widening the offset lets any general register hold the address, and the zero upper half
    // keeps it inside the 64 KiB segment.
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(u32{offset}) : "memory");
    return v;
}

u16 far_read16(u16 segment, u16 offset) {
    set_fs(segment);
    u16 v;
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(u32{offset}) : "memory");
    return v;
}

u32 far_read32(u16 segment, u16 offset) {
    set_fs(segment);
    u32 v;
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(u32{offset}) : "memory");
    return v;
}

void far_write32(u16 segment, u16 offset, u32 value) {
    set_fs(segment);
    asm volatile("movl %0, %%fs:(%1)" : : "r"(value), "r"(u32{offset}) : "memory");
}

void far_read_fs(void* dst, u16 segment, u16 offset, u16 count) {
    u8* d = static_cast<u8*>(dst);
    // The sum is cut to 16 bits, so offset 0xfffe with i = 2 reads offset 0 of the same segment.
    for (u16 i = 0; i < count; ++i)
        d[i] = far_read8(segment, static_cast<u16>(offset + i));
}

void far_write_fs(u16 segment, u16 offset, const void* src, u16 count) {
    set_fs(segment);
    const u8* s = static_cast<const u8*>(src);
    for (u16 i = 0; i < count; ++i)
        asm volatile("movb %0, %%fs:(%1)" : : "q"(s[i]), "r"(u32{static_cast<u16>(offset + i)}) : "memory");
}

// ES gets the setup's DS too, so a buffer passed by offset, like the E820h entry in DI, is found
// in the setup segment.
void clear_register_block(bios_register_block& block) {
    u8* p = reinterpret_cast<u8*>(&block);
    for (u32 i = 0; i < sizeof(block); ++i)
        p[i] = 0;
    u16 ds, fs, gs;
    asm volatile("movw %%ds, %0; movw %%fs, %1; movw %%gs, %2" : "=rm"(ds), "=rm"(fs), "=rm"(gs));
    block.ds = ds;
    block.es = ds;
    block.fs = fs;
    block.gs = gs;
    // Carry starts out set, so a BIOS that returns without touching it looks like a failure to the
    // E820h and E801h probes.
    block.eflags = EFLAGS_CARRY;
}

// Inverts the masked bits, writes them to EFLAGS and reads them back; a bit the processor does not
// implement keeps its value. With mask 1 << 21, the ID flag, a result of 1 means CPUID exists.
int eflags_bit_toggles(u32 mask) {
    u32 before, after;
    // The first pushfl saves the original flags for the last popfl, so the test leaves them as
    // they were.
    asm volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl %2, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "popfl"
        : "=&r"(before), "=&r"(after)
        : "ri"(mask));
    return ((before ^ after) & mask) != 0;
}

cpuid_result cpuid_query(u32 leaf, u32 subleaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

void fpu_probe(u16& status, u16& control) {
    constexpr u32 CR0_EM = 1u << 2, CR0_TS = 1u << 3;
    u32 cr0;
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    // With EM or TS set, the FPU instructions below would raise an exception instead of running.
    if (cr0 & (CR0_EM | CR0_TS)) {
        cr0 &= ~(CR0_EM | CR0_TS);
        asm volatile("movl %0, %%cr0" : : "r"(cr0));
    }
    // Without an FPU neither store happens and both words keep what the caller put there, so the
    // caller must preset them to values a real FPU would not leave.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(status), "+m"(control));
}

u64 read_msr(u32 index) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
    return (u64{hi} << 32) | lo;
}

void write_msr(u32 index, u64 value) {
    asm volatile("wrmsr" : : "c"(index), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

namespace {

// Static, because the pushes before the far call move the stack pointer and would spoil a
// stack-relative operand.
u32 realmode_hook_target;
const descriptor_table_pointer null_idt_pointer = {0, 0};

}  // namespace

void call_realmode_hook(u32 far_address) {
    // The loader's routine owns every register while it runs.
    realmode_hook_target = far_address;
    // DS and ES are restored because the C++ code that follows addresses its data through them.
    // The flags are not saved, so the interrupt state the hook leaves stays in force.
    asm volatile(
        "pushal\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "lcallw *%0\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popal"
        :
        : "m"(realmode_hook_target)
        : "memory");
}

void disable_interrupts() { asm volatile("cli" ::: "memory"); }

// With a limit of 0 no vector fits in the table, so interrupts must already be off.
void load_null_idt() { asm volatile("lidtl %0" : : "m"(null_idt_pointer)); }

void load_setup_gdt(const void* gdt_pointer) {
    asm volatile("lgdtl %0" : : "m"(*static_cast<const descriptor_table_pointer*>(gdt_pointer)));
}
