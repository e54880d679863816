#pragma once

// The entry of the QR decoder module (`kavro_qr`), which holds the decoder and ZXing apart
// from the app so that they are loaded at the first screen scan, not at every start.
namespace kavro {

// Decodes a width × height BGRX picture inside its own buffer (the pixels are overwritten).
// Writes the text's UTF-8 bytes to `text` and answers their count; −1 when there is no code,
// −2 when decoding failed (out of memory or threads); a count above `capacity` when the text
// does not fit (nothing written then).
using QrDecodeInPlace = int (*)(int width, int height, unsigned char* pixels, char* text,
                                int capacity);

inline constexpr char kQrDecodeSymbol[] = "kavroQrDecodeInPlace";

// The module's file in the program's folder.
#ifdef _WIN32
inline constexpr char kQrModuleFile[] = "kavro_qr.dll";
#else
inline constexpr char kQrModuleFile[] = "libkavro_qr.so";
#endif

} // namespace kavro
