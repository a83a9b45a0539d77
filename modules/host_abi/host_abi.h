// Everything a module needs from its host: conventions, records, services and the module-file macros.
#pragma once

#include "modules/host_abi/calling.h"
#include "modules/host_abi/module_record.h"
#include "modules/host_abi/netdev.h"
#include "modules/host_abi/services.h"
#include "modules/host_abi/versions.h"

// Version magic of each host: the loader refuses a module built for another.
#if ORVEK_HOST_X86_64
#define ORVEK_VERMAGIC "6.12.41-qx9amd64 preempt mod_unload modversions "
#else
#define ORVEK_VERMAGIC "5.15.77-qx9 preempt mod_unload modversions 686 "
#endif

namespace host_abi {
inline constexpr char vermagic[] = ORVEK_VERMAGIC;
}  // namespace host_abi
