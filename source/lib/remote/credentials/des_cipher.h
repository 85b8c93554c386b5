/*
 * DES (FIPS 46) on single 64-bit blocks, electronic codebook: the cipher of the
 * stored channel credentials. Bit 1 of a block or key is the most significant bit of
 * its first byte, as FIPS 46 numbers them; the parity bits of the key are ignored.
 *
 * The tables are constant and the key schedule lives in the caller's DesKeySchedule,
 * so that threads encipher and decipher at the same time without a lock.
 */
#ifndef REMOTE_CREDENTIALS_DES_CIPHER_H
#define REMOTE_CREDENTIALS_DES_CIPHER_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* The sixteen 48-bit subkeys, in the order enciphering uses them. */
typedef struct DesKeySchedule {
  uint64_t Subkey[16];
} DesKeySchedule;

KJM_EXPORT void raiDesSchedule(const uint8_t key[8], DesKeySchedule *schedule) KJM_NOEXCEPT;
/* One block in place: encipher (decipher 0) or decipher (decipher 1). */
KJM_EXPORT void raiDesBlock(const DesKeySchedule *schedule, uint8_t block[8], int decipher) KJM_NOEXCEPT;

KJM_END_C

#endif
