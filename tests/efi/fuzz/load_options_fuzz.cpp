// Fuzz target: the input is a loaded image's LoadOptions, placed so that they end where an inaccessible page
// begins. The conversion must read nothing past them, return a NUL-terminated line of at most 2047 bytes in
// the length it reports, and leave only that line in the pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi-stub/load_options.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "tests/efi/support/fake_firmware.h"
#include "tests/efi/support/guarded_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fake_firmware fw;
    stub_options.log_level = 0;
    std::vector<u8> bytes(data, data + size);
    guarded_bytes options(bytes);
    static auto image = fw.new_record<efi_loaded_image>();
    fw.write(image, EFI_MEMBER(load_options_size), size);
    fw.write(image, EFI_MEMBER(load_options), size ? options.address() : 0);
    int length = -1;
    char* line = load_options_to_cmdline(image, &length);
    if (!line || length < 1 || length > 2048 || std::memchr(line, 0, size_t(length)) == nullptr)
        std::abort();
    if (fw.live.size() != 1 || fw.live.begin()->second.size != u64(length))
        std::abort();
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), static_cast<void*>(line));
    if (!fw.ledger_faults.empty())
        std::abort();

    const void* unwrapped = reinterpret_cast<const void*>(options.address());
    u32 unwrapped_size = u32(size);
    unwrap_load_option(&unwrapped, &unwrapped_size);
    u64 start = reinterpret_cast<u64>(unwrapped);
    if (unwrapped_size > size ||
        (unwrapped && (start < options.address() || start + unwrapped_size > options.address() + size)))
        std::abort();
    return 0;
}
