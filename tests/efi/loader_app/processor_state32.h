// What the IA-32 loader holds of the processor's state across a call into the image: whatever an entry that
// hands a status back must give back as it found it. Included after <efi.h>, inside the loader's namespace.
#pragma once

constexpr UINT32 MSR_EFER = 0xc0000080;
// The flags a callee keeps for its caller: the interrupt flag and the direction flag.
constexpr UINT32 KEPT_FLAGS = 0x600;

struct processor_state {
    UINT8 gdtr[6];
    UINT8 idtr[6];
    UINT16 cs, ds, es, fs, gs, ss, tr, ldtr;
    UINT32 cr0, cr3, cr4;
    UINT32 efer_low, efer_high;
    UINT32 flags;
};

inline void read_processor_state(processor_state* s) {
    asm volatile("sgdtl %0" : "=m"(s->gdtr));
    asm volatile("sidtl %0" : "=m"(s->idtr));
    asm volatile("movw %%cs, %0" : "=r"(s->cs));
    asm volatile("movw %%ds, %0" : "=r"(s->ds));
    asm volatile("movw %%es, %0" : "=r"(s->es));
    asm volatile("movw %%fs, %0" : "=r"(s->fs));
    asm volatile("movw %%gs, %0" : "=r"(s->gs));
    asm volatile("movw %%ss, %0" : "=r"(s->ss));
    asm volatile("strw %0" : "=r"(s->tr));
    asm volatile("sldtw %0" : "=r"(s->ldtr));
    asm volatile("movl %%cr0, %0" : "=r"(s->cr0));
    asm volatile("movl %%cr3, %0" : "=r"(s->cr3));
    asm volatile("movl %%cr4, %0" : "=r"(s->cr4));
    asm volatile("rdmsr" : "=a"(s->efer_low), "=d"(s->efer_high) : "c"(MSR_EFER));
    asm volatile("pushfl\n\tpopl %0" : "=r"(s->flags));
    s->flags &= KEPT_FLAGS;
}

inline void note_change(const char* name, UINT32 before, UINT32 after) {
    if (before != after)
        Print(TEXT(" %a"), name);
}

// Prints "LREPORT KEY_changed=" and the names of what differs between two states (nothing when all is kept).
// One call per name: the IA-32 link keeps no table of pointers.
inline void report_changes(const char* key, const processor_state& a, const processor_state& b) {
    Print(TEXT("LREPORT %a_changed="), key);
    note_change("gdtr", CompareMem(a.gdtr, b.gdtr, sizeof a.gdtr) != 0, 0);
    note_change("idtr", CompareMem(a.idtr, b.idtr, sizeof a.idtr) != 0, 0);
    note_change("cs", a.cs, b.cs);
    note_change("ds", a.ds, b.ds);
    note_change("es", a.es, b.es);
    note_change("fs", a.fs, b.fs);
    note_change("gs", a.gs, b.gs);
    note_change("ss", a.ss, b.ss);
    note_change("tr", a.tr, b.tr);
    note_change("ldtr", a.ldtr, b.ldtr);
    note_change("cr0", a.cr0, b.cr0);
    note_change("cr3", a.cr3, b.cr3);
    note_change("cr4", a.cr4, b.cr4);
    note_change("efer", a.efer_low, b.efer_low);
    note_change("efer_high", a.efer_high, b.efer_high);
    note_change("flags", a.flags, b.flags);
    Print(TEXT("\n"));
}

inline void report_state(const processor_state& s) {
    Print(TEXT("LREPORT caller_tr=0x%x\nLREPORT caller_ldtr=0x%x\nLREPORT caller_segments=%x %x %x %x %x %x\n"), s.tr,
          s.ldtr, s.cs, s.ds, s.es, s.fs, s.gs, s.ss);
    Print(TEXT("LREPORT caller_control=%x %x %x %x\nLREPORT caller_flags=0x%x\n"), s.cr0, s.cr3, s.cr4, s.efer_low,
          s.flags);
}
