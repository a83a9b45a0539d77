#include "tests/efi/support/fake_firmware.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "efi-stub/graphics_request.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"

namespace fake_fw {
unsigned generation;
std::vector<call32_record> calls32;
std::vector<std::string> word_faults;
std::vector<std::string> used_after_exit;
std::vector<std::function<u32(const u32*)>> functions32;
}  // namespace fake_fw

namespace {

constexpr u64 PAGE = 4096;

void* map_memory(u64 size, bool low, void* at = nullptr) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (low ? MAP_32BIT : 0) | (at ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(at, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (at && p != at) {
        munmap(p, size);
        return nullptr;
    }
    return p;
}

u64 round_pages(u64 size) { return (size + PAGE - 1) & ~(PAGE - 1); }

// Every record of the stub's run back to what the image starts with.
void start_stub_over() {
    stub_state = {};
    stub_warnings = {};
    stub_options = {};
    graphics_request = {};
}

}  // namespace

std::string guid_key(const efi_guid& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

fake_firmware::fake_firmware(firmware_width width) : width_(width) {
    ++fake_fw::generation;
    fake_fw::functions32.clear();
    fake_fw::calls32.clear();
    fake_fw::word_faults.clear();

    system_table = new_record<efi_system_table>();
    boot_services = new_record<efi_boot_services>();
    runtime_services = new_record<efi_runtime_services>();
    con_out = new_record<efi_simple_text_output>();
    con_in = new_record<efi_simple_text_input>();

    firmware_visit(system_table, [&](auto& st) {
        st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        st.hdr.revision = (2 << 16) | 70;
        st.hdr.header_size = sizeof st;
        return 0;
    });
    write(system_table, EFI_MEMBER(boot_services), boot_services.address);
    write(system_table, EFI_MEMBER(runtime_services), runtime_services.address);
    write(system_table, EFI_MEMBER(con_out), con_out.address);
    write(system_table, EFI_MEMBER(con_in), con_in.address);
    write(system_table, EFI_MEMBER(firmware_vendor), low_string16(u"Orvek test firmware"));
    auto header = [&](auto ref, u64 signature) {
        firmware_visit(ref, [&](auto& t) {
            t.hdr.signature = signature;
            t.hdr.header_size = sizeof t;
            return 0;
        });
    };
    header(boot_services, EFI_BOOT_SERVICES_SIGNATURE);
    header(runtime_services, EFI_RUNTIME_SERVICES_SIGNATURE);

    firmware_is_64bit = is_64bit() ? 1 : 0;
    start_stub_over();
    stub_state.system_table = system_table;
    install_defaults();
}

fake_firmware::~fake_firmware() {
    firmware_is_64bit = 1;
    start_stub_over();
    for (auto& [address, a] : live) {
        if (a.pages || !is_64bit())
            munmap(reinterpret_cast<void*>(address), round_pages(a.size ? a.size : 1));
        else
            std::free(reinterpret_cast<void*>(address));
    }
    for (auto& [p, size] : mappings_)
        munmap(p, size);
}

void fake_firmware::called_after_exit(u64 record, u64 offset) const {
    char what[96];
    snprintf(what, sizeof what, "%s at offset 0x%lx of the record at 0x%lx called after ExitBootServices",
             record == boot_services.address ? "boot service" : "protocol function", offset, record);
    fake_fw::used_after_exit.push_back(what);
}

u64 fake_firmware::low_alloc(u64 size) {
    u64 length = round_pages(size ? size : 1);
    void* p = map_memory(length, !is_64bit());
    if (!p)
        throw std::runtime_error("fake firmware: out of memory");
    mappings_.push_back({p, length});
    return reinterpret_cast<u64>(p);
}

u64 fake_firmware::low_copy(const void* data, u64 size) {
    u64 p = low_alloc(size);
    std::memcpy(reinterpret_cast<void*>(p), data, size);
    return p;
}

u64 fake_firmware::low_string(const std::string& s) { return low_copy(s.c_str(), s.size() + 1); }

u64 fake_firmware::low_string16(const std::u16string& s) { return low_copy(s.c_str(), 2 * (s.size() + 1)); }

std::string fake_firmware::console_ascii() const {
    std::string out;
    for (char16_t u : console_text)
        out.push_back(u < 0x100 ? char(u) : '?');
    return out;
}

u64 fake_firmware::firmware_pool(u64 size) {
    void* p = is_64bit() ? std::malloc(size ? size : 1) : map_memory(round_pages(size ? size : 1), true);
    if (!p)
        throw std::runtime_error("fake firmware: out of memory");
    live[reinterpret_cast<u64>(p)] = {size, EFI_BOOT_SERVICES_DATA, false};
    return reinterpret_cast<u64>(p);
}

void fake_firmware::fail_allocations_from(int n, efi_status status) {
    fail_from_ = allocations_made + n;
    fail_status_ = status;
}

efi_status fake_firmware::allocation_refused() {
    int index = allocations_made++;
    return fail_from_ >= 0 && index >= fail_from_ ? fail_status_ : EFI_SUCCESS;
}

efi_handle fake_firmware::new_handle() { return reinterpret_cast<efi_handle>(low_alloc(16)); }

void fake_firmware::install_protocol(efi_handle handle, const efi_guid& guid, u64 interface) {
    protocols_.push_back({handle, guid, interface});
}

efi_status fake_firmware::install_config_table(const efi_guid& guid, u64 table) {
    for (auto it = config_.begin(); it != config_.end(); ++it) {
        if (guid_key(it->first) == guid_key(guid)) {
            if (table == 0)
                config_.erase(it);
            else
                it->second = table;
            rebuild_config_array();
            return EFI_SUCCESS;
        }
    }
    if (table == 0)
        return EFI_NOT_FOUND;
    config_.push_back({guid, table});
    rebuild_config_array();
    return EFI_SUCCESS;
}

u64 fake_firmware::config_table(const efi_guid& guid) const {
    for (auto& [g, table] : config_)
        if (guid_key(g) == guid_key(guid))
            return table;
    return 0;
}

efi_status fake_firmware::locate_handles(const efi_guid& guid, u64* size, void* buffer) const {
    std::vector<u64> found;
    for (auto& p : protocols_)
        if (guid_key(p.guid) == guid_key(guid))
            found.push_back(reinterpret_cast<u64>(p.handle));
    if (found.empty())
        return EFI_NOT_FOUND;
    u64 needed = found.size() * word_size();
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < found.size(); ++i)
        std::memcpy(static_cast<u8*>(buffer) + i * word_size(), &found[i], word_size());
    *size = needed;
    return EFI_SUCCESS;
}

void fake_firmware::rebuild_config_array() {
    u64 stride = is_64bit() ? sizeof(efi_config_entry_x64) : sizeof(efi_config_entry_ia32);
    u64 array = config_.empty() ? 0 : low_alloc(stride * config_.size());
    for (size_t i = 0; i < config_.size(); ++i) {
        fw_ref<efi_config_entry> entry{array + i * stride};
        firmware_visit(entry, [&](auto& e) {
            e.vendor_guid = config_[i].first;
            return 0;
        });
        write(entry, EFI_MEMBER(vendor_table), config_[i].second);
    }
    write(system_table, EFI_MEMBER(number_of_table_entries), config_.size());
    write(system_table, EFI_MEMBER(configuration_table), array);
}

void fake_firmware::set_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes,
                                 std::vector<u8> data) {
    variables[{name, guid_key(vendor)}] = {attributes, std::move(data)};
}

void fake_firmware::install_defaults() {
    auto unsupported = [](auto...) { return EFI_UNSUPPORTED; };

    set(boot_services, EFI_MEMBER(allocate_pool), [this](u32 type, u64 size, void** out) -> efi_status {
        if (efi_status refused = allocation_refused())
            return refused;
        if (!out)
            return EFI_INVALID_PARAMETER;
        void* p = is_64bit() ? std::malloc(size ? size : 1) : map_memory(round_pages(size ? size : 1), true);
        if (!p)
            return EFI_OUT_OF_RESOURCES;
        live[reinterpret_cast<u64>(p)] = {size, type, false};
        *out = p;
        return EFI_SUCCESS;
    });
    set(boot_services, EFI_MEMBER(free_pool), [this](void* p) -> efi_status {
        auto it = live.find(reinterpret_cast<u64>(p));
        if (it == live.end() || it->second.pages) {
            ledger_faults.push_back("FreePool of memory that is not a live pool allocation");
            return EFI_INVALID_PARAMETER;
        }
        if (is_64bit())
            std::free(p);
        else
            munmap(p, round_pages(it->second.size ? it->second.size : 1));
        live.erase(it);
        return EFI_SUCCESS;
    });
    set(boot_services, EFI_MEMBER(allocate_pages),
        [this](u32 type, u32 memory_type, u64 pages, efi_u64* memory) -> efi_status {
            if (efi_status refused = allocation_refused())
                return refused;
            if (!memory || pages == 0)
                return EFI_INVALID_PARAMETER;
            u64 size = pages * PAGE;
            void* p = nullptr;
            if (type == EFI_ALLOCATE_ADDRESS) {
                p = map_memory(size, false, reinterpret_cast<void*>(memory->value));
            } else {
                bool low = !is_64bit() || (type == EFI_ALLOCATE_MAX_ADDRESS && memory->value < (u64{1} << 32));
                p = map_memory(size, low);
                if (p && type == EFI_ALLOCATE_MAX_ADDRESS && reinterpret_cast<u64>(p) + size - 1 > memory->value) {
                    munmap(p, size);
                    p = nullptr;
                }
            }
            if (!p)
                return EFI_NOT_FOUND;
            live[reinterpret_cast<u64>(p)] = {size, memory_type, true};
            memory->value = reinterpret_cast<u64>(p);
            return EFI_SUCCESS;
        });
    set(boot_services, EFI_MEMBER(free_pages), [this](efi_u64 memory, u64 pages) -> efi_status {
        auto it = live.find(memory.value);
        if (it == live.end() || !it->second.pages) {
            ledger_faults.push_back("FreePages of memory that is not a live page allocation");
            return EFI_NOT_FOUND;
        }
        if (it->second.size != pages * PAGE) {
            ledger_faults.push_back("FreePages with a page count other than the allocation's");
            return EFI_INVALID_PARAMETER;
        }
        munmap(reinterpret_cast<void*>(memory.value), it->second.size);
        live.erase(it);
        return EFI_SUCCESS;
    });
    set(boot_services, EFI_MEMBER(get_memory_map), unsupported);

    set(boot_services, EFI_MEMBER(create_event), [this](u32 type, u64, void*, void*, efi_event* out) -> efi_status {
        if (!out)
            return EFI_INVALID_PARAMETER;
        u64 e = low_alloc(16);
        events[e] = {type, false, 0, 0};
        *out = reinterpret_cast<efi_event>(e);
        return EFI_SUCCESS;
    });
    set(boot_services, EFI_MEMBER(set_timer), [this](efi_event e, u32 type, efi_u64 trigger) -> efi_status {
        auto it = events.find(reinterpret_cast<u64>(e));
        if (it == events.end() || it->second.closed)
            return EFI_INVALID_PARAMETER;
        it->second.timer_type = type;
        it->second.trigger_time = trigger.value;
        return EFI_SUCCESS;
    });
    // Nothing else ever happens in this firmware: the first armed timer in the list fires.
    set(boot_services, EFI_MEMBER(wait_for_event), [this](u64 count, void* list, u64* index) -> efi_status {
        for (u64 i = 0; i < count; ++i) {
            u64 e = 0;
            std::memcpy(&e, static_cast<u8*>(list) + i * word_size(), word_size());
            auto it = events.find(e);
            if (it != events.end() && !it->second.closed && it->second.timer_type != 0) {
                *index = i;
                return EFI_SUCCESS;
            }
        }
        return EFI_UNSUPPORTED;
    });
    set(boot_services, EFI_MEMBER(close_event), [this](efi_event e) -> efi_status {
        auto it = events.find(reinterpret_cast<u64>(e));
        if (it == events.end() || it->second.closed) {
            ledger_faults.push_back("CloseEvent of an event that is not open");
            return EFI_INVALID_PARAMETER;
        }
        it->second.closed = true;
        return EFI_SUCCESS;
    });

    set(boot_services, EFI_MEMBER(handle_protocol),
        [this](efi_handle handle, const efi_guid* guid, void** out) -> efi_status {
            if (!guid || !out)
                return EFI_INVALID_PARAMETER;
            for (auto& p : protocols_) {
                if (p.handle == handle && guid_key(p.guid) == guid_key(*guid)) {
                    *out = reinterpret_cast<void*>(p.interface);
                    return EFI_SUCCESS;
                }
            }
            return EFI_UNSUPPORTED;
        });
    set(boot_services, EFI_MEMBER(locate_protocol), [this](const efi_guid* guid, void*, void** out) -> efi_status {
        if (!guid || !out)
            return EFI_INVALID_PARAMETER;
        for (auto& p : protocols_) {
            if (guid_key(p.guid) == guid_key(*guid)) {
                *out = reinterpret_cast<void*>(p.interface);
                return EFI_SUCCESS;
            }
        }
        *out = nullptr;
        return EFI_NOT_FOUND;
    });
    set(boot_services, EFI_MEMBER(locate_handle),
        [this](u32 search_type, const efi_guid* guid, void*, u64* size, void* buffer) -> efi_status {
            if (search_type != EFI_LOCATE_BY_PROTOCOL || !guid || !size)
                return EFI_INVALID_PARAMETER;
            return locate_handles(*guid, size, buffer);
        });
    set(boot_services, EFI_MEMBER(locate_device_path),
        [](const efi_guid*, void**, efi_handle*) { return EFI_NOT_FOUND; });
    set(boot_services, EFI_MEMBER(install_configuration_table),
        [this](const efi_guid* guid, void* table) -> efi_status {
            if (!guid)
                return EFI_INVALID_PARAMETER;
            return install_config_table(*guid, reinterpret_cast<u64>(table));
        });
    set(boot_services, EFI_MEMBER(exit), unsupported);
    set(boot_services, EFI_MEMBER(exit_boot_services), unsupported);
    set(boot_services, EFI_MEMBER(stall), [this](u64 us) -> efi_status {
        stalled_microseconds += us;
        return EFI_SUCCESS;
    });
    set(boot_services, EFI_MEMBER(disconnect_controller), unsupported);

    set(runtime_services, EFI_MEMBER(get_variable),
        [this](const efi_char16* name, const efi_guid* vendor, u32* attributes, u64* size, void* data) -> efi_status {
            if (!name || !vendor || !size)
                return EFI_INVALID_PARAMETER;
            variable_reads.push_back(name);
            auto it = variables.find({std::u16string(name), guid_key(*vendor)});
            if (it == variables.end())
                return EFI_NOT_FOUND;
            u64 length = it->second.data.size();
            if (*size < length) {
                *size = length;
                return EFI_BUFFER_TOO_SMALL;
            }
            if (length && !data)
                return EFI_INVALID_PARAMETER;
            if (length)
                std::memcpy(data, it->second.data.data(), length);
            if (attributes)
                *attributes = it->second.attributes;
            *size = length;
            return EFI_SUCCESS;
        });
    set(runtime_services, EFI_MEMBER(set_variable),
        [this](const efi_char16* name, const efi_guid* vendor, u32 attributes, u64 size,
               const void* data) -> efi_status {
            if (!name || !vendor || (size && !data))
                return EFI_INVALID_PARAMETER;
            std::pair<std::u16string, std::string> key{std::u16string(name), guid_key(*vendor)};
            if (size == 0) {
                return variables.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
            }
            const u8* bytes = static_cast<const u8*>(data);
            variables[key] = {attributes, std::vector<u8>(bytes, bytes + size)};
            return EFI_SUCCESS;
        });

    set(con_out, EFI_MEMBER(output_string), [this](void* self, const efi_char16* s) -> efi_status {
        if (reinterpret_cast<u64>(self) != con_out.address)
            fake_fw::word_faults.push_back("OutputString called with another interface as this");
        std::u16string text(s);
        console_calls.push_back(text);
        console_text += text;
        return EFI_SUCCESS;
    });
    set(con_in, EFI_MEMBER(read_key_stroke), [](void*, efi_input_key*) { return EFI_NOT_READY; });
    u64 key_event = low_alloc(16);
    events[key_event] = {0, false, 0, 0};
    write(con_in, EFI_MEMBER(wait_for_key), key_event);
}

namespace {

struct low_stack_run {
    const std::function<void()>* body;
    ucontext_t caller;
};
low_stack_run* current_run;

void low_stack_entry() { (*current_run->body)(); }

}  // namespace

void run_below_4g(const std::function<void()>& f) {
    constexpr size_t STACK = 1 << 20;
    void* stack = map_memory(STACK, true);
    if (!stack)
        throw std::runtime_error("no stack below 4 GiB");
    low_stack_run run{&f, {}};
    low_stack_run* outer = current_run;
    current_run = &run;
    ucontext_t inner;
    getcontext(&inner);
    inner.uc_stack.ss_sp = stack;
    inner.uc_stack.ss_size = STACK;
    inner.uc_link = &run.caller;
    makecontext(&inner, low_stack_entry, 0);
    swapcontext(&run.caller, &inner);
    current_run = outer;
    munmap(stack, STACK);
}

extern "C" u32 call_firmware32(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8) {
    u32 words[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    fake_fw::call32_record record{function, {}};
    std::memcpy(record.words, words, sizeof words);
    fake_fw::calls32.push_back(record);
    if (firmware_is_64bit)
        fake_fw::word_faults.push_back("32-bit road taken with 64-bit firmware");
    u64 sp = reinterpret_cast<u64>(__builtin_frame_address(0));
    if (sp > 0xFFFFFFFFu)
        fake_fw::word_faults.push_back("32-bit firmware called on a stack above 4 GiB");
    u32 index = function - fake_fw::ID_BASE;
    if (function < fake_fw::ID_BASE || index >= fake_fw::functions32.size()) {
        fake_fw::word_faults.push_back("call to an address that is no firmware function");
        return 0x80000003;
    }
    return fake_fw::functions32[index](words);
}
