/*
 * Finds out what the processor offers, compares it with the feature bits and long mode the kernel
 * needs, and prints what is lacking. The probe clears the record, reads the processor, computes
 * the missing words and, where only word 0 falls short, tries the vendor's switches. The steps
 * share setup_cpu_check; missing_feature_words must run again after a change to cpu.flags, since
 * missing_flags does not follow by itself.
 */
#include "arch/x86/boot/cpu_check.h"

#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup_console.h"

constinit cpu_check_state setup_cpu_check{};

namespace {

// level_text overwrites this on each call for a numbered level, so two such results cannot be held
// at once.
char level_name[32];

constexpr u32 EFLAGS_AC = 0x40000;
constexpr u32 EFLAGS_ID = 0x200000;
constexpr u32 FPU_CONTROL_CHECK_MASK = 0x103f;

constexpr int WORD_STANDARD_EDX = 0;
constexpr int WORD_EXTENDED_EDX = 1;
constexpr int WORD_STANDARD_ECX = 4;
constexpr int WORD_EXTENDED_ECX = 6;
constexpr int WORD_LEAF7_ECX = 16;
constexpr u32 LONG_MODE_BIT = 1u << 29;

// Words not listed are zero and so never count as missing; 0x20000000 is LONG_MODE_BIT in the
// extended edx word.
constexpr u32 required_flags[CPU_FEATURE_WORDS] = {0x07008169, 0x20000000};

constexpr u32 MSR_AMD_HWCR_FEATURES = 0xc0010015;
constexpr u32 MSR_CENTAUR_FEATURES = 0x1107;
constexpr u32 MSR_TRANSMETA_FEATURE_MASK = 0x80860004;

// {word, bit, name} entries, sorted by (word, bit) and ended at (21, 31) with an empty name, so that a cursor
// stepping once per bit never passes the end. Packed as bytes: word, bit, name, NUL.
constexpr char feature_name_table[] =
    "\x00\x00"
    "fpu\0"
    "\x00\x03"
    "pse\0"
    "\x00\x05"
    "msr\0"
    "\x00\x06"
    "pae\0"
    "\x00\x08"
    "cx8\0"
    "\x00\x0f"
    "cmov\0"
    "\x00\x18"
    "fxsr\0"
    "\x00\x19"
    "sse\0"
    "\x00\x1a"
    "sse2\0"
    "\x01\x1d"
    "lm\0"
    "\x03\x14"
    "nopl\0"
    "\x15\x1f";

bool vendor_is(const char* name) {
    for (int i = 0; i < 12; ++i)
        if (setup_cpu_check.vendor_text[i] != name[i])
            return false;
    return true;
}

// The text lies in ebx, edx, ecx order, lowest byte first: character 5 is bits 8 to 15 of edx.
void store_vendor(const cpuid_result& r) {
    const u32 words[3] = {r.ebx, r.edx, r.ecx};
    for (int i = 0; i < 12; ++i)
        setup_cpu_check.vendor_text[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
}

void read_processor() {
    u16 status = 0xffff, control = 0xffff;
    fpu_probe(status, control);
    // An x87 reset by fninit has status 0 and control 0x037f, and 0x037f & 0x103f is 0x003f.
    if (status == 0 && (control & FPU_CONTROL_CHECK_MASK) == 0x003f)
        setup_cpu_check.cpu.flags[WORD_STANDARD_EDX] |= 1;

    // CPUID is there only if this flag can be changed; without it the level found so far stays.
    if (!eflags_bit_toggles(EFLAGS_ID))
        return;
    cpuid_result r = cpuid_query(0, 0);
    const u32 max_leaf = r.eax;
    store_vendor(r);
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        r = cpuid_query(1, 0);
        setup_cpu_check.cpu.flags[WORD_STANDARD_ECX] = r.ecx;
        setup_cpu_check.cpu.flags[WORD_STANDARD_EDX] = r.edx;
        setup_cpu_check.cpu.level = static_cast<i32>((r.eax >> 8) & 0xf);
        setup_cpu_check.cpu.model = static_cast<i32>((r.eax >> 4) & 0xf);
        // An eax of 0x000306a9 gives level 6 and model 0xa, to which 3 << 4 is added: 0x3a.
        if (setup_cpu_check.cpu.level >= 6)
            setup_cpu_check.cpu.model += static_cast<i32>(((r.eax >> 16) & 0xf) << 4);
    }
    if (max_leaf >= 7)
        setup_cpu_check.cpu.flags[WORD_LEAF7_ECX] = cpuid_query(7, 0).ecx;
    r = cpuid_query(0x80000000, 0);
    // A processor without extended leaves may answer with unrelated data, so a value outside the
    // extended range is ignored.
    if (r.eax >= 0x80000001 && r.eax <= 0x8000ffff) {
        r = cpuid_query(0x80000001, 0);
        setup_cpu_check.cpu.flags[WORD_EXTENDED_ECX] = r.ecx;
        setup_cpu_check.cpu.flags[WORD_EXTENDED_EDX] = r.edx;
    }
}

// The vendor ways of switching hidden features on; err is the result of missing_feature_words.
int apply_vendor_workarounds(int err) {
    const u32 missing0 = setup_cpu_check.missing_flags[0];
    // Applies when nothing but bits 25 and 26, sse and sse2, is missing from word 0.
    if ((missing0 & 0xf9ffffff) == 0 && vendor_is("AuthenticAMD")) {
        write_msr(MSR_AMD_HWCR_FEATURES, read_msr(MSR_AMD_HWCR_FEATURES) & ~(u64{1} << 15));
        // The feature words afresh (the latch does not hold this second read back); the level found with
        // long mode stays.
        const i32 level = setup_cpu_check.cpu.level;
        read_processor();
        setup_cpu_check.cpu.level = level;
        return missing_feature_words();
    }
    // Here only bit 8, cx8, may be missing; it is then set by hand instead of being read again.
    if ((missing0 & 0xfffffeff) == 0 && vendor_is("CentaurHauls") && setup_cpu_check.cpu.model >= 6) {
        write_msr(MSR_CENTAUR_FEATURES, read_msr(MSR_CENTAUR_FEATURES) | 0x82);
        setup_cpu_check.cpu.flags[WORD_STANDARD_EDX] |= 1u << 8;
        return missing_feature_words();
    }
    if (vendor_is("GenuineTMx86")) {
        const u64 kept = read_msr(MSR_TRANSMETA_FEATURE_MASK);
        // Opens the low 32 mask bits just for the CPUID read; the old mask goes back afterwards,
        // while the flags keep what was revealed.
        write_msr(MSR_TRANSMETA_FEATURE_MASK, (kept & 0xffffffff00000000ull) | 0xffffffffu);
        setup_cpu_check.cpu.flags[WORD_STANDARD_EDX] = cpuid_query(1, 0).edx;
        write_msr(MSR_TRANSMETA_FEATURE_MASK, kept);
        return missing_feature_words();
    }
    return err;
}

const char* level_text(int level) {
    if (level == CPU_LEVEL_LONG_MODE)
        return "x86-64";
    // Levels 6 and 15 both print as i686, level 4 as i486.
    setup::sprintf(level_name, "i%d86", level == 15 ? 6 : level);
    return level_name;
}

void print_missing_features() {
    setup::puts("This kernel requires the following features not present on the CPU:\n");
    const char* entry = feature_name_table;
    auto entry_word = [&] { return static_cast<u8>(entry[0]); };
    auto entry_bit = [&] { return static_cast<u8>(entry[1]); };
    auto entry_name = [&] { return entry + 2; };
    for (int i = 0; i < CPU_FEATURE_WORDS; ++i) {
        for (int j = 0; j < 32; ++j) {
            // Leaves an entry once the bit position has gone beyond it: at (0, 1) the cursor moves
            // from (0, 0) to (0, 3) and waits there. One move per bit is enough because no two
            // entries share a position.
            if (entry_word() < i || (entry_word() == i && entry_bit() < j)) {
                const char* name = entry_name();
                while (*name)
                    ++name;
                entry = name + 1;
            }
            if (!(setup_cpu_check.missing_flags[i] & (1u << j)))
                continue;
            if (entry_word() == i && entry_bit() == j && *entry_name())
                setup::printf("%s ", entry_name());
            else
                setup::printf("%d:%d ", i, j);
        }
    }
    setup::putchar('\n');
}

}  // namespace

void read_cpu_flags() {
    if (setup_cpu_check.flags_read)
        return;
    setup_cpu_check.flags_read = true;
    read_processor();
}

// Bit i of the result stands for word i: 1 means only word 0 falls short, 3 means words 0 and 1
// do.
int missing_feature_words() {
    int err = 0;
    for (int i = 0; i < CPU_FEATURE_WORDS; ++i) {
        setup_cpu_check.missing_flags[i] = required_flags[i] & ~setup_cpu_check.cpu.flags[i];
        if (setup_cpu_check.missing_flags[i])
            err |= 1 << i;
    }
    return err;
}

setup_result probe_cpu_requirements(int* detected_level, int* required_level, const u32** missing) {
    for (u32& word : setup_cpu_check.cpu.flags)
        word = 0;
    // The level starts at the lowest: a changeable AC flag raises it to 4, CPUID's family replaces
    // that, and long mode overrides both.
    setup_cpu_check.cpu.level = 3;
    if (eflags_bit_toggles(EFLAGS_AC))
        setup_cpu_check.cpu.level = 4;
    read_cpu_flags();
    int err = missing_feature_words();
    if (setup_cpu_check.cpu.flags[WORD_EXTENDED_EDX] & LONG_MODE_BIT)
        setup_cpu_check.cpu.level = CPU_LEVEL_LONG_MODE;
    // Missing long mode sets bit 1 of err, so the vendor switches are tried only when long mode is
    // there.
    if (err == 1)
        err = apply_vendor_workarounds(err);

    if (detected_level)
        *detected_level = setup_cpu_check.cpu.level;
    if (required_level)
        *required_level = CPU_LEVEL_LONG_MODE;
    // Points into setup_cpu_check, so the words stay readable after the return.
    if (missing)
        *missing = err ? setup_cpu_check.missing_flags : nullptr;
    return (setup_cpu_check.cpu.level < CPU_LEVEL_LONG_MODE || err) ? setup_result::failed : setup_result::ok;
}

setup_result check_cpu_and_report() {
    int detected = 0, required = 0;
    const u32* missing = nullptr;
    probe_cpu_requirements(&detected, &required, &missing);
    // The level comes first: without long mode the user gets this message and no feature list.
    if (detected < required) {
        setup::printf("This kernel requires an %s CPU, ", level_text(required));
        setup::printf("but only detected an %s CPU.\n", level_text(detected));
        return setup_result::failed;
    }
    if (missing) {
        print_missing_features();
        return setup_result::failed;
    }
    return setup_result::ok;
}
