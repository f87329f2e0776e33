// SHA-256 and HMAC-SHA256 over OpenSSL; hex texts are lower case, two
// digits per byte, 64 digits and a NUL (buffers of at least 65 bytes).
#pragma once

// The digest of a buffer into 32 bytes.
void sha256(unsigned char const* data, unsigned long length, unsigned char* out);
void sha256digest(unsigned char const* data, unsigned long length, char* hex);

// The digest of a file's contents, read in blocks of 30000 bytes. 0 on
// success; 1 (with hex an empty text) when the file cannot be opened or the
// read buffer cannot be had.
int sha256digest_file(char const* path, char* hex);

// HMAC-SHA256 with the first argument as key, 32 raw bytes; the two-text forms
// take both lengths from the NUL terminators.
void sha256hmac(char const* key, int key_length, char const* data, int data_length, unsigned char* out);
void sha256hmac(char const* key, char const* data, unsigned char* out);
void sha256hmac_digest(char const* key, int key_length, char const* data, int data_length, char* hex);
void sha256hmac_digest(char const* key, char const* data, char* hex);
