/*
 * Waits on two firmware events at once, the console's key event and a one-shot timer made for this
 * call, and turns the index of the one that fired into the result. The timer is closed on every
 * path after its creation, and the status from before the close is what the caller gets.
 */
#include "efi-stub/key_wait.h"

#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u32 EVT_TIMER = 0x80000000;
constexpr u32 TIMER_RELATIVE = 2;
constexpr u64 TIMER_UNITS_PER_MICROSECOND = 10;  // the firmware counts in 100 ns

}  // namespace

efi_status wait_key_or_timeout(u64 microseconds, efi_input_key* key) {
    fw_ref<efi_simple_text_input> con_in{firmware_read(stub_state.system_table, EFI_MEMBER(con_in))};
    if (!con_in)
        return EFI_UNSUPPORTED;
    auto boot_services = stub_boot_services();
    efi_event timer = nullptr;
    efi_status status = firmware_call(boot_services, EFI_MEMBER(create_event), EVT_TIMER, u64{0},
                                      static_cast<void*>(nullptr), static_cast<void*>(nullptr), &timer);
    if (status != EFI_SUCCESS)
        return status;
    // One second is 1,000,000 microseconds, passed as 10,000,000 units.
    status = firmware_call(boot_services, EFI_MEMBER(set_timer), timer, TIMER_RELATIVE,
                           efi_u64{microseconds * TIMER_UNITS_PER_MICROSECOND});
    if (status == EFI_SUCCESS) {
        // Two events of the firmware's handle width.
        u64 events[2] = {};
        u64 key_event = firmware_read(con_in, EFI_MEMBER(wait_for_key));
        u64 timer_event = reinterpret_cast<u64>(timer);
        if (firmware_is_64bit) {
            events[0] = key_event;
            events[1] = timer_event;
        } else {
            // 32-bit firmware reads the array as 4-byte entries, low half first: key 0x1000 and
            // timer 0x2000 pack into 0x0000200000001000.
            events[0] = (timer_event << 32) | u32(key_event);
        }
        u64 index = 0;
        status = firmware_call(boot_services, EFI_MEMBER(wait_for_event), u64{2}, static_cast<void*>(events), &index);
        // The index follows the array order, so 0 is the key. The caller's key is passed on only
        // in that case.
        if (status == EFI_SUCCESS)
            status = index == 0 ? protocol_call(con_in, EFI_MEMBER(read_key_stroke), key) : EFI_TIMEOUT;
    }
    firmware_call(boot_services, EFI_MEMBER(close_event), timer);
    return status;
}
