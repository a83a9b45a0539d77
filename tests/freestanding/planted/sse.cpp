// An SSE register touched by hand; no start-up path enables or saves that state.
void planted_sse() { asm volatile("pxor %xmm0, %xmm0"); }
