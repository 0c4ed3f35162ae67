/* The one translation unit that holds the stb image decoder and the image
   resizer. Both are third-party C; their own warnings are not ours to fix. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#pragma clang diagnostic pop
