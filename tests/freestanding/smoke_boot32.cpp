// 32-bit code that joins the 64-bit image link after conversion.
extern "C" unsigned smoke_boot32_sum(const unsigned* words, unsigned count) {
    unsigned sum = 0;
    for (unsigned i = 0; i < count; ++i)
        sum += words[i];
    return sum;
}
