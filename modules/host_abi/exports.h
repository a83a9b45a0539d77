// Symbols a module exports to other modules: the export table (__ksymtab), the export names
// (__ksymtab_strings) and the export checksums (__kcrctab).
//
// An export entry is three 32-bit offsets, each relative to its own field: to the object, to its name and to
// its namespace text (empty here). The loader looks entries up by binary search, so a module declares its
// exports in name order. The x86-64 host reads the checksums stored in __kcrctab; the i386 host's loader
// fills them from relocations against absolute symbols `__crc_<name>`, which the module link defines
// (orvek_module_object's DEFINE_SYMBOLS).
#pragma once

#include "modules/host_abi/calling.h"

namespace host_abi {

struct export_entry {
    s32 value_offset;
    s32 name_offset;
    s32 namespace_offset;
};
static_assert(sizeof(export_entry) == 12);

}  // namespace host_abi

#define ORVEK_EXPORT_STRINGS_(symbol)             \
    ".pushsection __ksymtab_strings,\"a\"\n"      \
    "__kstrtab_" #symbol ":\n\t.asciz \"" #symbol \
    "\"\n"                                        \
    "__kstrtabns_" #symbol                        \
    ":\n\t.asciz \"\"\n"                          \
    ".popsection\n"                               \
    ".pushsection __ksymtab,\"a\"\n\t.balign 4\n" \
    "__ksymtab_" #symbol                          \
    ":\n"                                         \
    "\t.long " #symbol                            \
    " - .\n"                                      \
    "\t.long __kstrtab_" #symbol                  \
    " - .\n"                                      \
    "\t.long __kstrtabns_" #symbol                \
    " - .\n"                                      \
    ".popsection\n"

#if ORVEK_HOST_X86_64
#define ORVEK_EXPORT(symbol, checksum) \
    asm(ORVEK_EXPORT_STRINGS_(symbol)                                   \
      ".pushsection __kcrctab,\"a\"\n\t.balign 4\n"                   \
      "__kcrctab_" #symbol ":\n\t.long " #checksum "\n"               \
      ".popsection\n")
#else
#define ORVEK_EXPORT(symbol, checksum) \
    asm(ORVEK_EXPORT_STRINGS_(symbol)                                   \
      ".pushsection __kcrctab,\"a\"\n\t.balign 4\n"                   \
      "__kcrctab_" #symbol ":\n\t.long __crc_" #symbol "\n"           \
      ".popsection\n")
#endif
