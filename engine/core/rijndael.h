// AES block cipher (128-, 192- and 256-bit keys) in its 32-bit table form.
//
// Round-key arrays hold one 32-bit word per unsigned long: 44, 52 or 60
// entries for 128, 192 or 256 key bits (key bits / 8 + 28).
#pragma once

// Builds the encryption key schedule and returns the number of rounds
// (10, 12 or 14); any other key size returns 0 and leaves no usable schedule.
int rijndaelSetupEncrypt(unsigned long* rk, unsigned char const* key, int keybits);

// Builds the schedule of the equivalent inverse cipher: the encryption round
// keys in reverse order, InvMixColumns applied to all but the first and last.
int rijndaelSetupDecrypt(unsigned long* rk, unsigned char const* key, int keybits);

// One 16-byte block; in and out may be the same bytes.
void rijndaelEncrypt(unsigned long const* rk, int nrounds, unsigned char const* in, unsigned char* out);
void rijndaelDecrypt(unsigned long const* rk, int nrounds, unsigned char const* in, unsigned char* out);
