/*
 * What the authority component asks of the system's password and group
 * databases: a user's primary group, the name of a user or group id, whether
 * a group exists, and the groups whose member lists hold a user. The Linux
 * layer (unix/linux/user_database.cpp) answers through the reentrant calls;
 * a test gives the component a database of its own with
 * zfuSetUserDatabase, so that a principal's groups can be any list the test
 * needs without touching the machine's files.
 *
 * Answers: 0 found, zfuDB_NOT_KNOWN when the database has no such entry,
 * else the error number of the failed call. Names are whole, never cut: the
 * callers decide what a name longer than 12 characters means.
 */
#ifndef OAM_USER_DATABASE_H
#define OAM_USER_DATABASE_H

#include <stdint.h>

#include <string>
#include <vector>

#define zfuDB_NOT_KNOWN (-1)

struct zfuUserDatabase {
  int (*PrimaryGroupOfUser)(const char *user, uint32_t *gid);
  int (*NameOfUid)(uint32_t uid, std::string *name);
  int (*NameOfGid)(uint32_t gid, std::string *name);
  int (*GroupExists)(const char *group);
  /* The groups that list the user as a member, in database order; the
     primary group may be among them. */
  int (*MemberGroups)(const char *user, uint32_t primaryGid, std::vector<std::string> *groups);
};

/* The database in use: the system's, or the one a test installed. */
const zfuUserDatabase &zfuDatabase();
/* Installs a database of the caller's (it must outlive its use); null puts the system's back. */
void zfuSetUserDatabase(const zfuUserDatabase *database);
/* The system's, for a test database that answers some questions from it. */
const zfuUserDatabase &zfuSystemDatabase();

#endif
