// AES-128-CBC with PKCS#7 padding, in place, on memory and on whole files:
// the cipher of slice bodies and broker control calls.
#pragma once

#include <cstdint>

extern "C" {
// Encrypts length bytes of data in place; the caller provides room for up
// to 16 more bytes after them, where the padding goes. Returns the encrypted
// length (length rounded up to a multiple of 16, plus 16 when it already is
// one), or UINT64_MAX for a null argument.
uint64_t EncryptData(unsigned char* data, uint64_t length, unsigned char const* key, unsigned char const* iv);
// Decrypts in place; returns the plaintext length, or UINT64_MAX when length
// is not a positive multiple of 16 or the PKCS#7 padding is not intact (a
// wrong key or damaged data), or for a null argument.
uint64_t DecryptData(unsigned char* data, uint64_t length, unsigned char const* key, unsigned char const* iv);
// Replace the file by its encryption / decryption through a temporary file
// beside it, so that a failed write leaves the original intact. Raise Error
// "Unable to open specified file", "Unable to open file for writing",
// "Incomplete write", or (decryption) "Unable to decrypt file".
void EncryptFileAESCBC128(char const* path, unsigned char const* key, unsigned char const* iv);
void DecryptFileAESCBC128(char const* path, unsigned char const* key, unsigned char const* iv);
}
