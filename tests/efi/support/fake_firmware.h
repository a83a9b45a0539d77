// A small UEFI firmware of our own for host tests of the stub, in either width.
//
//   fake_firmware fw;                           // 64-bit firmware: x64 records, ms_abi functions
//   fake_firmware fw(firmware_width::ia32);     // 32-bit firmware: IA-32 records below 4 GiB, every call
//                                               // through the call_firmware32 stand-in
//
// Construction builds a system table with boot services, runtime services, ConOut and ConIn, starts a new run
// of the stub (stub_state, stub_warnings, stub_options and graphics_request as the image starts with them),
// points stub_state.system_table at the table and sets firmware_is_64bit; destruction puts all of it back.
// Services with a working default: pool and pages (with a ledger of live allocations, double and unknown
// frees), events and timers, protocols by GUID on handles, configuration tables, variables, Stall, console
// output. Every other boot or runtime service answers EFI_UNSUPPORTED. Any service can be replaced:
//
//   fw.set(fw.boot_services, EFI_MEMBER(allocate_pool), [&](u32 type, u64 size, void** out) { ... });
//
// and protocol interfaces are built the same way (new_record, then set on its members). Once ExitBootServices
// has succeeded, only the runtime services may be called: a call of any other function set this way is
// listed in fake_fw::used_after_exit, which fails the test (stub_side.h). Under 32-bit firmware the stub's
// code must run on a stack below 4 GiB (run_below_4g) and pass only low addresses, as it does on a real
// machine; data a test hands to the stub goes through low_copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/shared/efi_tables.h"
#include "efi-stub/stub_state.h"
#include "tests/efi/support/firmware_functions.h"

enum class firmware_width { x64, ia32 };

class fake_firmware {
  public:
    explicit fake_firmware(firmware_width width = firmware_width::x64);
    ~fake_firmware();
    fake_firmware(const fake_firmware&) = delete;
    fake_firmware& operator=(const fake_firmware&) = delete;

    bool is_64bit() const { return width_ == firmware_width::x64; }
    // Bytes of a handle or pointer in this firmware's records.
    u64 word_size() const { return is_64bit() ? 8 : 4; }

    fw_ref<efi_system_table> system_table;
    fw_ref<efi_boot_services> boot_services;
    fw_ref<efi_runtime_services> runtime_services;
    fw_ref<efi_simple_text_output> con_out;
    fw_ref<efi_simple_text_input> con_in;

    // Zeroed memory that never moves, below 4 GiB under 32-bit firmware; freed with the firmware.
    u64 low_alloc(u64 size);
    u64 low_copy(const void* data, u64 size);
    u64 low_string(const std::string& s);       // with its NUL
    u64 low_string16(const std::u16string& s);  // with its NUL unit

    // A zeroed record of the running layout.
    template <template <class> class Record>
    fw_ref<Record> new_record() {
        return {low_alloc(is_64bit() ? sizeof(Record<efi_layout64>) : sizeof(Record<efi_layout32>))};
    }

    // Makes a function member of a record call f, whose parameters are those of the member's signature.
    template <template <class> class Record, class Select, class F>
    void set(fw_ref<Record> ref, Select select, F f) {
        using sig = typename fake_fw::slot_signature<
            std::remove_cvref_t<decltype(select(std::declval<Record<efi_layout32>&>()))>>::type;
        std::function<sig> fn(std::move(f));
        if (ref.address != runtime_services.address)
            fn = for_boot_services_only(std::move(fn), ref.address, member_offset<Record>(select));
        if (is_64bit())
            select(*reinterpret_cast<Record<efi_layout64>*>(ref.address)) = fake_fw::registry<sig>::add(fn);
        else
            select(*reinterpret_cast<Record<efi_layout32>*>(ref.address)) = efi_fn32<sig>{fake_fw::add32(fn)};
    }
    // Writes a data member (address, handle or number) in the running layout.
    template <template <class> class Record, class Select>
    void write(fw_ref<Record> ref, Select select, u64 value) {
        if (is_64bit())
            select(*reinterpret_cast<Record<efi_layout64>*>(ref.address)) = value;
        else
            select(*reinterpret_cast<Record<efi_layout32>*>(ref.address)) = u32(value);
    }

    // ---- console
    std::u16string console_text;                // everything ConOut was given
    std::vector<std::u16string> console_calls;  // one string per OutputString call
    std::string console_ascii() const;          // console_text with every unit below 0x100 as one byte

    // ---- pool and pages
    struct allocation {
        u64 size;
        u32 memory_type;
        bool pages;
    };
    std::map<u64, allocation> live;          // by address
    std::vector<std::string> ledger_faults;  // double frees, unknown frees, wrong page counts
    // Pool memory the firmware itself hands out (a converted device path): in the ledger, for the stub to
    // free, without counting as an allocation the stub asked for.
    u64 firmware_pool(u64 size);
    // From the nth allocation on (0 = the next), AllocatePool and AllocatePages fail with status.
    void fail_allocations_from(int n, efi_status status = EFI_OUT_OF_RESOURCES);
    int allocations_made = 0;

    // ---- handles, protocols, configuration tables
    efi_handle new_handle();
    void install_protocol(efi_handle handle, const efi_guid& guid, u64 interface);
    // Adds, replaces or (table 0) removes, as InstallConfigurationTable does.
    efi_status install_config_table(const efi_guid& guid, u64 table);
    u64 config_table(const efi_guid& guid) const;  // 0 when absent
    // LocateHandle(ByProtocol) as this firmware answers it, for a test that changes the answer for one
    // protocol only.
    efi_status locate_handles(const efi_guid& guid, u64* size, void* buffer) const;

    // ---- events
    struct event {
        u32 type;
        bool closed;
        u32 timer_type;
        u64 trigger_time;
    };
    std::map<u64, event> events;
    u64 stalled_microseconds = 0;

    // ---- variables
    struct variable {
        u32 attributes;
        std::vector<u8> data;
    };
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    void set_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes, std::vector<u8> data);
    std::vector<std::u16string> variable_reads;  // the name of each GetVariable call, in order

    // Set by the first ExitBootServices that succeeds.
    bool boot_services_ended = false;

  private:
    template <template <class> class Record, class Select>
    u64 member_offset(Select select) const {
        auto offset = [&](auto record) {
            return u64(reinterpret_cast<const u8*>(&select(record)) - reinterpret_cast<const u8*>(&record));
        };
        return is_64bit() ? offset(Record<efi_layout64>{}) : offset(Record<efi_layout32>{});
    }
    // f, with every call after boot services have ended listed; a successful ExitBootServices ends them.
    template <class R, class... P>
    std::function<R(P...)> for_boot_services_only(std::function<R(P...)> f, u64 record, u64 offset) {
        bool ends = record == boot_services.address &&
                    offset == member_offset<efi_boot_services>(EFI_MEMBER(exit_boot_services));
        return [this, f = std::move(f), record, offset, ends](P... p) -> R {
            if (boot_services_ended)
                called_after_exit(record, offset);
            if constexpr (std::is_same_v<R, efi_status>) {
                R r = f(p...);
                if (ends && r == EFI_SUCCESS)
                    boot_services_ended = true;
                return r;
            } else {
                return f(p...);
            }
        };
    }
    void called_after_exit(u64 record, u64 offset) const;

    void rebuild_config_array();
    void install_defaults();
    efi_status allocation_refused();

    firmware_width width_;
    std::vector<std::pair<void*, u64>> mappings_;
    std::vector<void*> pool_blocks_;
    struct protocol_entry {
        efi_handle handle;
        efi_guid guid;
        u64 interface;
    };
    std::vector<protocol_entry> protocols_;
    std::vector<std::pair<efi_guid, u64>> config_;
    int fail_from_ = -1;
    efi_status fail_status_ = EFI_OUT_OF_RESOURCES;
};

// Runs f on a 1 MiB stack below 4 GiB, as the stub's code runs under 32-bit firmware.
void run_below_4g(const std::function<void()>& f);

std::string guid_key(const efi_guid& g);
