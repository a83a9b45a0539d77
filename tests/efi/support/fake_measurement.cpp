/*
 * Installs one of two measurement protocols on a new handle and routes its calls into a single
 * object. Both kinds get the same event and log callbacks from set_common, which record what was
 * asked and answer from fields a test may change between calls. The callbacks refer to the object,
 * so it must neither move nor go away while they are in use.
 */
#include "tests/efi/support/fake_measurement.h"

#include <cstring>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/measurement.h"

namespace {

std::vector<u8> copy_event(const void* event) {
    // The event starts with its own total size, which counts these four bytes too: a size of 30
    // copies 30 bytes from the start of the record.
    u32 size = 0;
    std::memcpy(&size, event, 4);
    const u8* bytes = static_cast<const u8*>(event);
    return {bytes, bytes + size};
}

template <template <class> class Protocol>
void set_common(fake_firmware& fw, fw_ref<Protocol> ref, fake_measurement& m) {
    fw.set(ref, EFI_MEMBER(hash_log_extend_event),
           [&m](void*, efi_u64 flags, efi_u64 data, efi_u64 length, void* event) -> efi_status {
               m.extends.push_back({flags.value, data.value, length.value, copy_event(event)});
               return m.extend_status;
           });
    fw.set(ref, EFI_MEMBER(get_event_log),
           [&m](void*, u32 format, efi_u64* first, efi_u64* last, u8* truncated) -> efi_status {
               m.formats_asked.push_back(format);
               // Keeps the index within the three answers. Format 0 passes and gets slot 0, a
               // refusal unless a test changes it.
               if (format > 2)
                   return EFI_INVALID_PARAMETER;
               const auto& answer = m.log_answers[format];
               first->value = answer.first;
               last->value = answer.last;
               *truncated = 0;
               return answer.status;
           });
}

}  // namespace

fake_measurement::fake_measurement(fake_firmware& fw, kind k) {
    if (k == kind::tcg2) {
        auto ref = fw.new_record<efi_tcg2>();
        set_common(fw, ref, *this);
        interface_ = ref.address;
        fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, interface_);
    } else {
        auto ref = fw.new_record<efi_cc_measurement>();
        set_common(fw, ref, *this);
        fw.set(ref, EFI_MEMBER(map_pcr_to_mr_index), [this](void*, u32 pcr, u32* index) -> efi_status {
            mapped_pcrs.push_back(pcr);
            *index = mr_index;
            return map_status;
        });
        interface_ = ref.address;
        fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, interface_);
    }
}
