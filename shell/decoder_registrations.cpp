// SPDX-License-Identifier: MIT
// Start-up's registration of every image decoder, in the order the store tries them.
#include "shell/acquisition.h"

void RegisterImageDecoders() {
  // Strong signatures first, then TGA, which has none worth the name. TIFF follows TGA at no
  // risk: a TIFF file's third byte (42 or 0) is no TGA image type, so TGA never takes one.
  RegisterJpeg2000Decoder();
  RegisterJpegDecoder();
  RegisterPngDecoder();
  RegisterTgaDecoder();
  RegisterTiffDecoder();
}
