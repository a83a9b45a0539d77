// Runs stub code as the firmware of the given width would: directly on 64-bit firmware, on a stack below
// 4 GiB on 32-bit firmware. Tests parameterised over both widths use it for every call into the stub.
#pragma once

#include <gtest/gtest.h>

#include "tests/efi/support/fake_firmware.h"

template <class F>
void on_stub_side(const fake_firmware& fw, F f) {
    if (fw.is_64bit())
        f();
    else
        run_below_4g(f);
}

class both_widths : public ::testing::TestWithParam<firmware_width> {
  protected:
    // After each test: the 32-bit road saw only well-formed words, and the ledger no double or unknown free;
    // nothing but the runtime services was called after ExitBootServices.
    void TearDown() override {
        EXPECT_TRUE(fake_fw::word_faults.empty()) << fake_fw::word_faults.front();
        fake_fw::word_faults.clear();
        EXPECT_TRUE(fake_fw::used_after_exit.empty()) << fake_fw::used_after_exit.front();
        fake_fw::used_after_exit.clear();
    }
};

inline const char* width_text(firmware_width width) { return width == firmware_width::x64 ? "x64" : "ia32"; }

inline void PrintTo(firmware_width width, std::ostream* os) { *os << width_text(width); }

inline std::string width_name(const ::testing::TestParamInfo<firmware_width>& info) { return width_text(info.param); }

#define INSTANTIATE_FOR_BOTH_WIDTHS(suite) \
    INSTANTIATE_TEST_SUITE_P(Firmware, suite, ::testing::Values(firmware_width::x64, firmware_width::ia32), width_name)
