// A TPM (TCG2 protocol) or confidential-computing measurement protocol for the fake firmware: it records
// every HashLogExtendEvent and hands out an event log that a test lays out in low memory.
#pragma once

#include <vector>

#include "tests/efi/support/fake_firmware.h"

class fake_measurement {
  public:
    enum class kind { tcg2, cc };
    fake_measurement(fake_firmware& fw, kind k);

    struct extend_call {
        u64 flags;
        u64 data;
        u64 length;
        std::vector<u8> event;  // the record as it was when the call was made
    };
    std::vector<extend_call> extends;
    efi_status extend_status = EFI_SUCCESS;

    // CC only: MapPcrToMrIndex.
    u32 mr_index = 2;
    efi_status map_status = EFI_SUCCESS;
    std::vector<u32> mapped_pcrs;

    // GetEventLog answers per format (1 and 2): status, first and last entry addresses.
    struct log_answer {
        efi_status status = EFI_INVALID_PARAMETER;
        u64 first = 0;
        u64 last = 0;
    };
    log_answer log_answers[3];
    std::vector<u32> formats_asked;

    u64 interface() const { return interface_; }

  private:
    u64 interface_;
};
