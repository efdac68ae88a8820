#pragma once

// Text forms used for interval files: a GUID as 32 lower-case hexadecimal
// digits, and a codec FourCC as a file extension.

// out: 33 bytes (32 digits and the terminator).
void guidtostr(const unsigned char* guid, char* out);
// Reads exactly 32 hexadecimal digits (either case); 1 on success, 0 on any
// other text (guid is then left untouched).
int strtoguid(const char* text, unsigned char* guid);
// The codec's extension: its first three characters without trailing
// blanks ("OGG" for 'OGGv', "FLA" for 'FLAC'); empty unless all four are
// letters, digits, '_', '-', '.' or blanks and the first is not a blank.
// out: at least 5 bytes.
void type_to_string(unsigned int codec, char* out);
// True when all 16 bytes are zero ("no interval").
bool guid_is_zero(const unsigned char* guid);
