// Forced into every boot64 translation unit: every symbol, declared or defined, is local to the image, so the
// compiler reaches it PC-relative and never through a GOT or a dynamic relocation.
#pragma GCC visibility push(hidden)
