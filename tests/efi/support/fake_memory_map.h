// The memory map and the exit services of the fake firmware: GetMemoryMap over a descriptor list the test
// sets (in the firmware's own stride, 48 bytes as OVMF reports it), ExitBootServices answering from a script,
// and Exit recording its status. Console output and Exit after ExitBootServices are listed for the test;
// allocations then show in the firmware's allocations_made.
//
//   fake_firmware fw;
//   fake_memory_map memory(fw);
//   memory.add(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x7ff00);
//   memory.exit_answers = {EFI_INVALID_PARAMETER};   // the first call refuses, the next succeeds
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/efi/support/fake_firmware.h"

class fake_memory_map {
  public:
    explicit fake_memory_map(fake_firmware& fw, u64 stride = 48);

    void add(u32 type, u64 start, u64 pages, u64 attribute = 0);
    std::vector<efi_memory_descriptor> descriptors;
    u64 descriptor_size;
    u32 descriptor_version = 1;
    u64 map_key = 0x100;  // advanced by every read

    // Runs before each GetMemoryMap answers (read = 0 for the first call): lets the map change meanwhile.
    std::function<void(int read)> before_read;
    int reads = 0;
    std::optional<efi_status> read_failure;  // answer of the reads that carry a buffer

    // ExitBootServices answers these in order, then EFI_SUCCESS; the keys it was given.
    std::vector<efi_status> exit_answers;
    std::vector<u64> exit_keys;
    bool exit_called() const { return !exit_keys.empty(); }

    std::optional<efi_status> exit_status;  // what Exit was given
    // Exit and OutputString calls made after ExitBootServices.
    std::vector<std::string> calls_after_exit;

  private:
    fake_firmware& fw_;
};

// A map in the stride the firmware uses, as bytes, for stub code that reads one (efi_boot_block). A stride
// shorter than a descriptor cuts each one short, as a firmware with that stride would.
std::vector<u8> memory_map_bytes(const std::vector<efi_memory_descriptor>& descriptors, u64 stride);
