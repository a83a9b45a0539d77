/*
 * Emits the constant record; gnu::used makes the compiler keep it even when nothing refers to it.
 */
#include "arch/x86/boot/compressed/image_info.h"

extern "C" [[gnu::used]] const image_info_record image_info_block = {
    {IMAGE_INFO_MAGIC[0], IMAGE_INFO_MAGIC[1], IMAGE_INFO_MAGIC[2], IMAGE_INFO_MAGIC[3]},
    sizeof(image_info_record),
    sizeof(image_info_record),
    IMAGE_INFO_MAX_SETUP_TYPE,
};
