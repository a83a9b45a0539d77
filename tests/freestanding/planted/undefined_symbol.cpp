// A call to a C library function that the image does not have.
extern "C" int puts(const char*);
int planted_call() { return puts("hello"); }
