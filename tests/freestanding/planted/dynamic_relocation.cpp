// A table of pointers in initialised data: every entry needs the loader to add the load address.
void first();
void second();
extern void (*const planted_table[])();
void (*const planted_table[])() = {first, second};
