// A regparm(3) routine in the 16-bit environment.
extern "C" {
char smoke_message[] = "real mode";
}

extern "C" unsigned short smoke_boot16_length(const char* s) {
    unsigned short n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}
