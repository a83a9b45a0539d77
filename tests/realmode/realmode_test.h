// The fixture every host test of the real-mode setup starts from: the setup's state as the entry leaves it,
// a scripted BIOS, recording ports and a fresh fake machine.
#pragma once

#include <gtest/gtest.h>

#include "tests/realmode/fake_bios.h"
#include "tests/realmode/fake_machine.h"
#include "tests/support/fake_ports.h"

class realmode_test : public ::testing::Test {
  protected:
    realmode_test() { reset_setup_state(); }

    fake_bios bios;
    fake_ports ports;
};
