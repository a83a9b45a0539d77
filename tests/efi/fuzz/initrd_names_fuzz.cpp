// Fuzz target: the input is the load options (UTF-16) that name initrd files. Every name opened is at most
// 255 units with no '/', every file is read whole into one allocation, every handle is closed and nothing
// but the result stays in the pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "efi-stub/option_files.h"
#include "efi-stub/stub_options.h"
#include "tests/efi/support/fake_files.h"
#include "tests/efi/support/guarded_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake_firmware fw;
    fake_device_paths paths(fw);
    fake_volume esp(fw, paths);
    esp.any_name = fake_volume::file{std::vector<u8>(3000, 0x5A)};
    stub_options.log_level = 0;
    std::vector<u8> bytes(data, data + size);
    guarded_bytes options(bytes);
    auto image = fw.new_record<efi_loaded_image>();
    fw.write(image, EFI_MEMBER(device_handle), reinterpret_cast<u64>(esp.handle));
    fw.write(image, EFI_MEMBER(load_options_size), size);
    fw.write(image, EFI_MEMBER(load_options), size ? options.address() : 0);
    u64 address = 0, loaded = 0;
    efi_status status = load_option_files(image, u"initrd=", 14, 0x7FFFFFFF, ~u64{0}, &address, &loaded);
    for (auto& name : esp.opened_names)
        if (name.size() > 255 || name.find(u'/') != std::u16string::npos)
            std::abort();
    if (esp.open_now != 0 || !fw.ledger_faults.empty())
        std::abort();
    if (status == EFI_SUCCESS) {
        if (loaded != 3000 * esp.opened_names.size() || fw.live.size() != 1)
            std::abort();
    } else if (!fw.live.empty()) {
        std::abort();
    }
    return 0;
}
