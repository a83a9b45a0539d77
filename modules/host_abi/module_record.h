// Records of a module file that the host's loader reads: the module record `__this_module`
// (.gnu.linkonce.this_module), parameter records (__param), version entries (__versions), module
// information texts (.modinfo) and the two notes (.note.Orvek), with the macros a module uses to emit them.
//
// The record sizes and the offsets the loader reads are the hosts' and asserted here; every other byte of the
// module record is zero in a module file.
#pragma once

#include "modules/host_abi/calling.h"

struct module_record;
struct param_record;

typedef int(HOST_CALL* param_set_fn)(const char* value, const param_record* param);
typedef int(HOST_CALL* param_get_fn)(char* buffer, const param_record* param);
typedef int(HOST_CALL* module_init_fn)();
typedef void(HOST_CALL* module_exit_fn)();

// How the host converts a parameter's text. Ours: one flag word, then setter and getter.
struct param_value_ops {
    host_abi::u32 flags;
    param_set_fn set;
    param_get_fn get;
};

struct param_record {
    const char* param_name;
    module_record* owner_module;
    const param_value_ops* value_ops;
    host_abi::u16 access_mode;
    host_abi::s8 init_level;
    host_abi::u8 param_flags;
    void* value_ptr;
};
static_assert(sizeof(param_record) == (host_abi::host_is_x86_64 ? 40 : 20));
static_assert(offsetof(param_record, param_name) == 0);
static_assert(offsetof(param_record, owner_module) == (host_abi::host_is_x86_64 ? 8 : 4));
static_assert(offsetof(param_record, value_ops) == (host_abi::host_is_x86_64 ? 16 : 8));
static_assert(offsetof(param_record, access_mode) == (host_abi::host_is_x86_64 ? 24 : 12));
static_assert(offsetof(param_record, init_level) == (host_abi::host_is_x86_64 ? 26 : 14));
static_assert(offsetof(param_record, param_flags) == (host_abi::host_is_x86_64 ? 27 : 15));
static_assert(offsetof(param_record, value_ptr) == (host_abi::host_is_x86_64 ? 32 : 16));

namespace host_abi {
inline constexpr std::size_t module_record_size = host_is_x86_64 ? 1088 : 416;
inline constexpr std::size_t module_name_offset = host_is_x86_64 ? 24 : 12;
inline constexpr std::size_t module_init_offset = host_is_x86_64 ? 0x148 : 0xD8;
inline constexpr std::size_t module_exit_offset = host_is_x86_64 ? 0x428 : 0x194;
inline constexpr std::size_t module_name_size = 64 - word_size;
}  // namespace host_abi

struct module_record {
    host_abi::u8 head[host_abi::module_name_offset];
    char name_text[host_abi::module_name_size];
    host_abi::u8 middle[host_abi::module_init_offset - host_abi::module_name_offset - host_abi::module_name_size];
    module_init_fn init_fn;
    host_abi::u8 body[host_abi::module_exit_offset - host_abi::module_init_offset - host_abi::word_size];
    module_exit_fn exit_fn;
    host_abi::u8 tail[host_abi::module_record_size - host_abi::module_exit_offset - host_abi::word_size];
};
static_assert(sizeof(module_record) == host_abi::module_record_size);
static_assert(offsetof(module_record, name_text) == host_abi::module_name_offset);
static_assert(offsetof(module_record, init_fn) == host_abi::module_init_offset);
static_assert(offsetof(module_record, exit_fn) == host_abi::module_exit_offset);

// One imported symbol's version: the host build's checksum of its type signature, then its name.
struct version_entry {
    host_abi::word sig_crc;
    char symbol_text[64 - host_abi::word_size];
};
static_assert(sizeof(version_entry) == 64);
static_assert(offsetof(version_entry, symbol_text) == host_abi::word_size);

// Notes of owner "Orvek": namesz, descsz, type, the owner padded to 4 bytes, the description padded to 4.
struct module_note {
    host_abi::u32 namesz;
    host_abi::u32 descsz;
    host_abi::u32 type;
    char owner[8];
    host_abi::u8 desc[4];
};
static_assert(sizeof(module_note) == 24);

namespace host_abi {
inline constexpr u32 note_type_zero_word = 0x101;
inline constexpr u32 note_type_empty_text = 0x100;
inline constexpr s8 param_init_level_none = -1;
}  // namespace host_abi

// Module information: one key=value text per argument, in the order given; the host's loader and modinfo
// read them in section order.
#define ORVEK_MODINFO_ENTRY(key, value) key "=" value "\0"
#define ORVEK_MODULE_INFO(texts) \
    [[gnu::section(".modinfo"), gnu::used, gnu::aligned(1)]] static const char orvek_modinfo[] = texts

// The module record: name, then the aliases `init_module` and `cleanup_module` of the module's entries.
#define ORVEK_MODULE_RECORD(module_name)                                                                               \
    extern "C" HOST_CALL int init_module();                                                                            \
    extern "C" HOST_CALL void cleanup_module();                                                                        \
    extern "C" {                                                                                                       \
    [[gnu::section(".gnu.linkonce.this_module"), gnu::used]] module_record __this_module = {.head = {},                \
                                                                                            .name_text = module_name,  \
                                                                                            .middle = {},              \
                                                                                            .init_fn = init_module,    \
                                                                                            .body = {},                \
                                                                                            .exit_fn = cleanup_module, \
                                                                                            .tail = {}};               \
    }                                                                                                                  \
    static_assert(true, "")

// The entries themselves: `init_module` and `cleanup_module` alias the module's routines, which sit in
// .init.text and .exit.text.
#define ORVEK_MODULE_INIT extern "C" HOST_CALL [[gnu::section(".init.text")]]
#define ORVEK_MODULE_EXIT extern "C" HOST_CALL [[gnu::section(".exit.text")]]
#define ORVEK_MODULE_ENTRY_ALIASES(init_routine, exit_routine)                    \
    extern "C" HOST_CALL int init_module() __attribute__((alias(#init_routine))); \
    extern "C" HOST_CALL void cleanup_module() __attribute__((alias(#exit_routine)))

// An int parameter: its record in __param (name text in the merged string section).
#define ORVEK_MODULE_PARAM_INT(variable, mode)                                           \
    [[gnu::section("__param"), gnu::used,                                                \
      gnu::aligned(sizeof(void*))]] static const param_record orvek_param_##variable = { \
        #variable, &__this_module, &param_ops_int, mode, host_abi::param_init_level_none, 0, &variable}

// The two notes every module file carries.
#define ORVEK_MODULE_NOTES()                                                                                \
    [[gnu::section(".note.Orvek"), gnu::used, gnu::aligned(4)]] static const module_note orvek_notes[2] = { \
        {6, 4, host_abi::note_type_zero_word, "Orvek", {0, 0, 0, 0}},                                       \
        {6, 1, host_abi::note_type_empty_text, "Orvek", {0, 0, 0, 0}}}
