// What the image build provides beside the unpacker, for host tests: room for a packed payload and its sizes.
#include "arch/x86/boot/compressed/payload.h"
#include "tests/payload/image_data.h"

alignas(16) u8 input_data[TEST_PAYLOAD_CAPACITY];
image_size_block image_sizes;
