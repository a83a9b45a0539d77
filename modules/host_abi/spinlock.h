// Spin locks and the processor interrupt flag on the two hosts. Both are uniprocessor builds with kernel
// preemption: a spin lock has no storage and holding it means a raised preemption count. The
// interrupt-saving form also saves the interrupt flag and disables interrupts; its release restores the flag
// before lowering the count. Lowering the count is followed by the host's preemption point, which returns at
// once unless the count is 0 and a reschedule is pending.
#pragma once

#include "modules/host_abi/services.h"

namespace host_abi {

inline constexpr word eflags_interrupt = 0x200;

struct spinlock {};

inline word local_irq_save() {
    word flags;
    asm volatile("pushf\n\tpop %0\n\tcli" : "=r"(flags) : : "memory");
    return flags;
}

inline void local_irq_restore(word flags) {
    if (flags & eflags_interrupt)
        asm volatile("sti" : : : "memory");
}

inline void spin_lock(spinlock&) { preempt_count_add(1); }

inline void spin_unlock(spinlock&) {
    preempt_count_sub(1);
    __SCT__preempt_schedule();
}

inline word spin_lock_irqsave(spinlock&) {
    const word flags = local_irq_save();
    preempt_count_add(1);
    return flags;
}

inline void spin_unlock_irqrestore(spinlock&, word flags) {
    local_irq_restore(flags);
    preempt_count_sub(1);
    __SCT__preempt_schedule();
}

}  // namespace host_abi
