/*
 * Replaces the firmware's memory map, exit and text output functions with callbacks that share one
 * object's state. A map read serialises the descriptor list in the chosen stride, and each
 * ExitBootServices call records its key and takes the next scripted answer. Even a refused
 * ExitBootServices call counts as made, so later Exit and text output calls are listed as late,
 * though they still take effect.
 */
#include "tests/efi/support/fake_memory_map.h"

#include <algorithm>

fake_memory_map::fake_memory_map(fake_firmware& fw, u64 stride) : descriptor_size(stride), fw_(fw) {
    fw.set(fw.boot_services, EFI_MEMBER(get_memory_map),
           [this](u64* size, void* map, u64* key, u64* entry_size, u32* version) -> efi_status {
               // Runs before the size is computed, so a descriptor added here already counts in
               // this call and can make a buffer sized by the previous call too small.
               if (before_read)
                   before_read(reads);
               ++reads;
               u64 needed = descriptors.size() * descriptor_size;
               *entry_size = descriptor_size;
               *version = descriptor_version;
               // Three descriptors at stride 48 need 144 bytes: a 100-byte buffer gets 144 back as
               // the size, and the key does not advance.
               if (*size < needed || !map) {
                   *size = needed;
                   return EFI_BUFFER_TOO_SMALL;
               }
               if (read_failure)
                   return *read_failure;
               auto bytes = memory_map_bytes(descriptors, descriptor_size);
               std::copy(bytes.begin(), bytes.end(), static_cast<u8*>(map));
               *size = needed;
               *key = ++map_key;
               return EFI_SUCCESS;
           });
    fw.set(fw.boot_services, EFI_MEMBER(exit_boot_services), [this](efi_handle, u64 key) -> efi_status {
        exit_keys.push_back(key);
        // The key was just pushed, so the first call takes answer 0. The key is not compared with
        // map_key.
        if (exit_keys.size() <= exit_answers.size())
            return exit_answers[exit_keys.size() - 1];
        return EFI_SUCCESS;
    });
    fw.set(fw.boot_services, EFI_MEMBER(exit), [this](efi_handle, efi_status_arg status, u64, efi_char16*) {
        if (exit_called())
            calls_after_exit.push_back("Exit");
        exit_status = status.value;
        return EFI_SUCCESS;
    });
    fw.set(fw.con_out, EFI_MEMBER(output_string), [this](void*, const efi_char16* s) -> efi_status {
        if (exit_called())
            calls_after_exit.push_back("OutputString");
        std::u16string text(s);
        fw_.console_calls.push_back(text);
        fw_.console_text += text;
        return EFI_SUCCESS;
    });
}

void fake_memory_map::add(u32 type, u64 start, u64 pages, u64 attribute) {
    efi_memory_descriptor d{};
    d.type = type;
    d.physical_start = start;
    d.number_of_pages = pages;
    d.attribute = attribute;
    descriptors.push_back(d);
}

std::vector<u8> memory_map_bytes(const std::vector<efi_memory_descriptor>& descriptors, u64 stride) {
    std::vector<u8> bytes(descriptors.size() * stride, 0);
    // A stride longer than the descriptor leaves zero bytes after each one; a shorter one must not
    // let a copy run into the next entry.
    const u64 kept = std::min<u64>(stride, sizeof(efi_memory_descriptor));
    for (size_t i = 0; i < descriptors.size(); ++i)
        std::copy_n(reinterpret_cast<const u8*>(&descriptors[i]), kept, bytes.begin() + i * stride);
    return bytes;
}
