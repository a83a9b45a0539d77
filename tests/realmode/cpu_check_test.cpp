/*
 * Runs the setup's processor check against a scripted CPU and compares its verdict, its message on
 * the BIOS teletype and the state it leaves in setup_cpu_check. Each test fills in CPUID leaves,
 * and where needed MSR values, on the fake machine before calling check_cpu_and_report. A hook
 * that runs after MSR writes lets a test change the CPUID answer midway, which shows whether the
 * check reads the features again. Loops that try several processors reset the setup state first,
 * since the reset replaces the whole machine.
 */
#include <string>

#include "arch/x86/boot/cpu_check.h"
#include "tests/realmode/realmode_test.h"

namespace {

constexpr u32 REQUIRED_EDX = 0x07008169;  // fpu pse msr pae cx8 cmov fxsr sse sse2
constexpr u32 LONG_MODE = 1u << 29;

// Builds the leaf 0 answer in EAX, EBX, ECX, EDX order. The vendor text runs through EBX, EDX,
// ECX, so "GenuineIntel" puts "Genu" in EBX, "ntel" in ECX and "ineI" in EDX. The name must have
// at least 12 characters.
cpuid_result vendor(const char* name, u32 max_leaf) {
    auto word = [&](int at) {
        return u32(u8(name[at])) | u32(u8(name[at + 1])) << 8 | u32(u8(name[at + 2])) << 16 |
               u32(u8(name[at + 3])) << 24;
    };
    return {max_leaf, word(0), word(8), word(4)};
}

// family/model as leaf 1 EAX encodes them (extended model in bits 16-19).
u32 signature(u32 family, u32 model) { return family << 8 | (model & 0xf) << 4 | (model >> 4) << 16; }

class CpuCheck : public realmode_test {
  protected:
    // Describes the CPU through two standard and two extended leaves; cpuid_query answers zeros
    // for the others. Call it after reset_setup_state, which would discard the leaves.
    void processor(const char* name, u32 family, u32 model, u32 edx, u32 ext_edx, u32 max_leaf = 0xd) {
        auto& leaves = machine().cpu.leaves;
        leaves[0] = vendor(name, max_leaf);
        leaves[1] = {signature(family, model), 0, 0, edx};
        leaves[0x80000000] = {0x80000008, 0, 0, 0};
        leaves[0x80000001] = {0, 0, 0, ext_edx};
    }
};

TEST_F(CpuCheck, ALongModeProcessorWithEveryFeaturePassesSilently) {
    processor("GenuineIntel", 6, 0x3a, REQUIRED_EDX, LONG_MODE);
    EXPECT_EQ(check_cpu_and_report(), setup_result::ok);
    EXPECT_EQ(bios.teletype(), "");
    EXPECT_EQ(setup_cpu_check.cpu.level, CPU_LEVEL_LONG_MODE);
    EXPECT_EQ(setup_cpu_check.cpu.model, 0x3a);
    EXPECT_EQ(std::string(setup_cpu_check.vendor_text, 12), "GenuineIntel");
}

TEST_F(CpuCheck, LevelFailuresNameTheDetectedLevel) {
    struct {
        bool ac, id;
        u32 family;
        const char* detected;
    } cases[] = {
        {false, false, 0, "i386"}, {true, false, 0, "i486"}, {true, true, 5, "i586"},
        {true, true, 6, "i686"},   {true, true, 15, "i686"},  // family 15 without long mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        // The reset must come before the toggles are set, because it installs a fresh CPU with
        // both of them on.
        reset_setup_state();
        bios.clear();
        machine().cpu.ac_toggles = c.ac;
        machine().cpu.id_toggles = c.id;
        processor("GenuineIntel", c.family, 1, REQUIRED_EDX, 0);
        EXPECT_EQ(check_cpu_and_report(), setup_result::failed);
        EXPECT_EQ(bios.teletype(),
                  std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.detected + " CPU.\r\n")
            << c.detected;
    }
}

TEST_F(CpuCheck, MissingFeaturesAreListedByNameOrByWordAndBit) {
    processor("GenuineIntel", 6, 1, REQUIRED_EDX & ~(1u << 15), LONG_MODE);
    EXPECT_EQ(check_cpu_and_report(), setup_result::failed);
    EXPECT_EQ(bios.teletype(), "This kernel requires the following features not present on the CPU:\r\ncmov \r\n");

    reset_setup_state();
    bios.clear();
    // The fake FPU probe answers as a working unit by default, so listing fpu here needs the CPUID
    // word to replace the probed bit. Names come out in ascending bit order.
    processor("GenuineIntel", 6, 1, REQUIRED_EDX & ~(1u << 0 | 1u << 26), LONG_MODE);
    EXPECT_EQ(check_cpu_and_report(), setup_result::failed);
    EXPECT_EQ(bios.teletype(), "This kernel requires the following features not present on the CPU:\r\nfpu sse2 \r\n");
}

TEST_F(CpuCheck, AmdFeaturesHiddenBehindTheMsrAreSwitchedOnAndReadAgain) {
    // Clears bits 25 and 26, sse and sse2, until the hook sees MSR bit 15 cleared.
    processor("AuthenticAMD", 15, 1, REQUIRED_EDX & ~(3u << 25), LONG_MODE);
    machine().cpu.msrs[0xc0010015] = 0x8000 | 0x1;
    machine().cpu.on_msr_write = [](u32 index, u64 value) {
        if (index == 0xc0010015 && !(value & 0x8000))
            machine().cpu.leaves[1].edx = REQUIRED_EDX;
    };
    EXPECT_EQ(check_cpu_and_report(), setup_result::ok);
    // Bit 0 survives, so the check must change the old value, 0x8001 to 0x0001, and not write a
    // constant.
    EXPECT_EQ(machine().cpu.msrs[0xc0010015], 0x1u);
    EXPECT_EQ(bios.teletype(), "");
}

TEST_F(CpuCheck, CentaurCx8WorkAroundNeedsModel6) {
    for (u32 model : {5u, 6u}) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        reset_setup_state();
        bios.clear();
        processor("CentaurHauls", 6, model, REQUIRED_EDX & ~(1u << 8), LONG_MODE);
        // The work-around has to OR in 0x82: 0x100 becomes 0x182. No hook restores cx8 in leaf 1,
        // so the pass on model 6 relies on the check marking the feature present itself.
        machine().cpu.msrs[0x1107] = 0x100;
        const setup_result result = check_cpu_and_report();
        if (model == 5) {
            EXPECT_EQ(result, setup_result::failed);
            EXPECT_TRUE(machine().cpu.msr_writes.empty());
            EXPECT_EQ(bios.teletype(),
                      "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n");
        } else {
            EXPECT_EQ(result, setup_result::ok);
            EXPECT_EQ(machine().cpu.msrs[0x1107], 0x182u);
        }
    }
}

TEST_F(CpuCheck, TransmetaUnmasksFeaturesAndPutsTheMaskBack) {
    processor("GenuineTMx86", 6, 1, REQUIRED_EDX & ~(1u << 15), LONG_MODE);
    machine().cpu.msrs[0x80860004] = 0x1234'5678'0000'ffffull;
    // The features show only while the low half of the MSR is all ones. The second write hides
    // cmov again, so leaf 1 must be read between the two writes.
    machine().cpu.on_msr_write = [](u32, u64 value) {
        machine().cpu.leaves[1].edx = static_cast<u32>(value) == 0xffffffff ? REQUIRED_EDX : REQUIRED_EDX & ~(1u << 15);
    };
    EXPECT_EQ(check_cpu_and_report(), setup_result::ok);
    ASSERT_EQ(machine().cpu.msr_writes.size(), 2u);
    // Only the low 32 bits are opened up; the high half is carried over.
    EXPECT_EQ(machine().cpu.msr_writes[0].second, 0x1234'5678'ffff'ffffull);
    EXPECT_EQ(machine().cpu.msr_writes[1].second, 0x1234'5678'0000'ffffull);
}

TEST_F(CpuCheck, GapsInTwoWordsSkipEveryWorkAround) {
    // One gap is sse in the leaf 1 word, the other long mode in the extended word. The level
    // message is then printed alone, without a feature list.
    processor("AuthenticAMD", 15, 1, REQUIRED_EDX & ~(1u << 25), 0);
    EXPECT_EQ(check_cpu_and_report(), setup_result::failed);
    EXPECT_TRUE(machine().cpu.msr_writes.empty());
    EXPECT_EQ(bios.teletype(), "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(CpuCheck, ALargestStandardLeafOf0StillReadsTheExtendedLeaves) {
    processor("GenuineIntel", 6, 1, REQUIRED_EDX, LONG_MODE, 0);
    machine().cpu.fpu_status = 0;
    machine().cpu.fpu_control = 0x037f;
    EXPECT_EQ(check_cpu_and_report(),
              setup_result::failed);  // level 64, but leaf 1 was never read: only the FPU test's bit
    EXPECT_EQ(setup_cpu_check.cpu.level, 64);
    EXPECT_EQ(setup_cpu_check.cpu.flags[0], 1u);
}

}  // namespace
