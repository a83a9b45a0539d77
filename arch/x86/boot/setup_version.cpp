// The version text loaders show; the image builder points the header's version_text_offset at it.
extern "C" const char version_text[] = "Orvek boot image 0.1";
