/*
 * Stored credential encipherment: the 24 bytes of a channel definition that hold
 * its user identifier and password (12 characters each) are three DES blocks
 * enciphered one by one under the credential key whenever a definition is stored,
 * and deciphered when it is read.
 *
 * The key is a setting of the installation: 8 random bytes in the key file
 * "AKJCRED.KEY" that set-up makes in the data root (mode 0640, owner and group
 * kjm). The queue manager's definitions use the data root's key; a client channel
 * table uses the key file in the table's own directory, so a table copied to a
 * client machine goes with its key file. A file that is not exactly 8 bytes is no
 * key. Nothing here is shared: a key is loaded into the caller's CredentialKey.
 */
#ifndef REMOTE_CREDENTIALS_STORED_CREDENTIALS_H
#define REMOTE_CREDENTIALS_STORED_CREDENTIALS_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define raiCREDENTIAL_KEY_FILE "AKJCRED.KEY"
#define raiCREDENTIAL_KEY_LENGTH 8
#define raiSTORED_CREDENTIALS_LENGTH 24

typedef struct CredentialKey {
  int32_t Loaded;    /* 1 when Key holds a key */
  int32_t Error;     /* the error number of a failed load */
  uint8_t Key[raiCREDENTIAL_KEY_LENGTH];
  char Path[1024];   /* the key file, for messages */
} CredentialKey;

/* Loads the key file at path (null: the data root's): 0, or the error number (also in key->Error). */
KJM_EXPORT ReturnCode raiLoadCredentialKey(const char *path, CredentialKey *key) KJM_NOEXCEPT;

/*
 * Encipher or decipher length bytes in place under the installation's key. length a
 * multiple of 8 (0 does nothing), else 0x20809700 with a first-failure report and the
 * buffer unchanged; a key that cannot be read: 0x20009516 with the key file's path.
 */
KJM_EXPORT ReturnCode raiSaveData(uint8_t *buffer, uint32_t length, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode raiRestoreData(uint8_t *buffer, uint32_t length, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The same under a key loaded by the caller. */
KJM_EXPORT ReturnCode raiSaveDataWithKey(const CredentialKey *key, uint8_t *buffer, uint32_t length,
                                         ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode raiRestoreDataWithKey(const CredentialKey *key, uint8_t *buffer, uint32_t length,
                                            ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif
