// Fuzz target: the input is a TPM event log (with, at its front, where its last entry and a final-events
// table lie). The log sits at the start of a large sparse mapping so that what an entry's sizes point at is
// readable; the hand-over must install at most one table whose count matches its allocation, or none.
// Header events listing more than 16 algorithms are left out: they only make each entry cost more time.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "efi-stub/event_log.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/fake_measurement.h"

namespace {
constexpr u64 REGION = u64{1} << 36;
constexpr size_t FRONT = 12;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < FRONT + 64)
        return 0;
    u32 last_offset, final_offset, algorithms;
    std::memcpy(&last_offset, data, 4);
    std::memcpy(&final_offset, data + 4, 4);
    std::memcpy(&algorithms, data + FRONT + 56, 4);
    if (algorithms > 16)
        return 0;
    static u8* region = static_cast<u8*>(
        mmap(nullptr, REGION, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    size_t log_bytes = size - FRONT;
    std::memcpy(region, data + FRONT, log_bytes);

    fake_firmware fw;
    stub_options.log_level = 0;
    // The firmware refuses pool beyond 16 MiB, as a real one runs out.
    auto allocate = [&fw](u32, u64 pool_size, void** out) -> efi_status {
        if (pool_size > (16u << 20))
            return EFI_OUT_OF_RESOURCES;
        void* p = std::malloc(pool_size ? pool_size : 1);
        fw.live[reinterpret_cast<u64>(p)] = {pool_size, EFI_ACPI_RECLAIM_MEMORY, false};
        *out = p;
        return EFI_SUCCESS;
    };
    fw.set(fw.boot_services, EFI_MEMBER(allocate_pool), allocate);
    fake_measurement tpm(fw, fake_measurement::kind::tcg2);
    u64 first = reinterpret_cast<u64>(region);
    tpm.log_answers[2] = {EFI_SUCCESS, first, first + last_offset % log_bytes};
    tpm.log_answers[1] = tpm.log_answers[2];
    if (final_offset & 1)
        fw.install_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, first + (final_offset >> 1) % log_bytes);
    hand_over_event_log();
    u64 table = fw.config_table(EVENT_LOG_TABLE_GUID);
    if (table) {
        u32 log_size;
        std::memcpy(&log_size, reinterpret_cast<void*>(table), 4);
        if (fw.live.size() != 1 || fw.live.at(table).size != 12 + u64(log_size))
            std::abort();
    } else if (!fw.live.empty()) {
        std::abort();
    }
    std::memset(region, 0, log_bytes);
    return 0;
}
