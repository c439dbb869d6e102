// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH private key
// files: a PBKDF2-like loop whose pseudo-random function is bcrypt's expensive
// Blowfish key set-up ("eksblowfish") keyed by SHA-512 of the passphrase and
// of the salt, its 32-byte outputs spread across the key in stride.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `key` (1 to 1024 bytes) from the passphrase and salt (both non-empty,
// the salt at most 1 MiB) with `rounds` >= 1; false for arguments outside
// those ranges or a failure of the digest.
bool BcryptPbkdf(const void* pass, size_t passLen, const unsigned char* salt, size_t saltLen, unsigned char* key,
                 size_t keyLen, uint32_t rounds);
