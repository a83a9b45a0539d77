#include "arch/x86/boot/compressed/paging_state.h"

// In initialised data: the image moves after it is set, and its zero-initialised data is cleared then.
[[gnu::section(".data")]] paging_state paging;
