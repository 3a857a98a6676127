#ifndef QUORVANE_NSS_NAMESERVICEQUERIES_H_
#define QUORVANE_NSS_NAMESERVICEQUERIES_H_

#include <cstdio>

namespace quorvane::nss {

// The tool's commands. Each reads the passwd and group databases only through the C
// library's name-service calls, so it sees whatever sources the host's nsswitch.conf names;
// a database that cannot be read looks empty. Each writes its answer lines to `out` and
// raises NssError before writing anything when the question cannot be answered.

// One detail line (name TAB GECOS) per user that has both fields, in database order.
void listUsers(std::FILE* out);

// One name line per group that has a name, in database order.
void listGroups(std::FILE* out);

// The members the group lists (in list order, whether or not passwd knows them), then every
// user whose primary group it is. Duplicates are kept: a listed member whose primary group
// it also is appears twice. Raises "Group does not exist." when getgrnam finds nothing.
void listGroupMembers(std::FILE* out, const char* group);

// "Y" when getgrnam finds the group.
void printIsGroup(std::FILE* out, const char* group);

// "Y" when passwd knows the user and the group is either the user's primary group or lists
// the user as a member; names compare exactly.
void printIsGroupMember(std::FILE* out, const char* group, const char* user);

// The user's GECOS under the name as typed (a case-ignoring source may store another
// spelling); nothing when the entry has no GECOS field. Raises "User does not exist.".
void printUserDetails(std::FILE* out, const char* user);

}  // namespace quorvane::nss

#endif  // QUORVANE_NSS_NAMESERVICEQUERIES_H_
