/*
 * A test-only NSS module, loaded behind nss_wrapper (NSS_WRAPPER_MODULE_SO_PATH pointing at
 * this library, NSS_WRAPPER_MODULE_FN_PREFIX=quorvanetest). It answers what the files backend
 * cannot: entries with absent (NULL) fields, lookups that ignore letter case, and lookups
 * answered under another name.
 *
 * Its data comes from the file named by QUORVANE_TEST_NSS_DATA, read afresh by every lookup
 * and by the first enumeration call after set*ent/end*ent. One record per line; empty lines
 * and lines starting with '#' are ignored; fields are separated by ':' as in passwd(5):
 *
 *   passwd:KEYS:NAME:PASSWD:UID:GID:GECOS:DIR:SHELL
 *   group:KEYS:NAME:PASSWD:GID:MEMBERS
 *   ignorecase
 *
 * - KEYS: comma-separated names under which getpwnam/getgrnam find the entry; empty means
 *   NAME itself. "passwd:bob:robert:x:1001:100:Robert::" answers getpwnam("bob") with an
 *   entry whose pw_name is "robert" (and getpwnam("robert") finds nothing).
 * - A field holding exactly "(null)" is absent: the entry carries a NULL pointer there.
 *   It applies to NAME, PASSWD, GECOS, DIR and SHELL.
 * - Missing trailing text fields (GECOS, DIR, SHELL, MEMBERS) are empty strings.
 * - MEMBERS: comma-separated user names; empty items are dropped.
 * - "ignorecase" anywhere in the file makes every name lookup (getpwnam, getgrnam,
 *   initgroups) compare ASCII letters without regard to case.
 *
 * Enumeration returns the records in file order. A missing file is an empty database.
 */

#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>

#define DATA_VARIABLE "QUORVANE_TEST_NSS_DATA"
#define NULL_FIELD "(null)"
#define MAX_FIELDS 10

enum record_kind { RECORD_PASSWD, RECORD_GROUP };

/* One parsed line: the field texts point into the line, which the record owns. */
struct record {
  enum record_kind kind;
  char* line;
  char* fields[MAX_FIELDS];
  int count;
};

struct database {
  struct record* records;
  size_t count;
  int ignore_case;
};

static void database_free(struct database* db) {
  for (size_t i = 0; i < db->count; i++) free(db->records[i].line);
  free(db->records);
  db->records = NULL;
  db->count = 0;
  db->ignore_case = 0;
}

/* Returns 0 on success; an unreadable or missing file is an empty database. */
static int database_load(struct database* db) {
  database_free(db);
  const char* path = getenv(DATA_VARIABLE);
  if (path == NULL) return 0;
  FILE* file = fopen(path, "re");
  if (file == NULL) return 0;
  char* line = NULL;
  size_t capacity = 0;
  ssize_t length;
  int result = 0;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0 || line[0] == '#') continue;
    if (strcmp(line, "ignorecase") == 0) {
      db->ignore_case = 1;
      continue;
    }
    struct record rec = {0};
    if (strncmp(line, "passwd:", 7) == 0) {
      rec.kind = RECORD_PASSWD;
    } else if (strncmp(line, "group:", 6) == 0) {
      rec.kind = RECORD_GROUP;
    } else {
      continue;
    }
    rec.line = strdup(line);
    struct record* grown = realloc(db->records, (db->count + 1) * sizeof *grown);
    if (rec.line == NULL || grown == NULL) {
      free(rec.line);
      if (grown != NULL) db->records = grown;
      result = -1;
      break;
    }
    db->records = grown;
    /* Split in place; the first field is the kind word. */
    char* cursor = rec.line;
    while (cursor != NULL && rec.count < MAX_FIELDS) {
      rec.fields[rec.count++] = cursor;
      cursor = strchr(cursor, ':');
      if (cursor != NULL) *cursor++ = '\0';
    }
    db->records[db->count++] = rec;
  }
  free(line);
  fclose(file);
  if (result != 0) database_free(db);
  return result;
}

static const char* field(const struct record* rec, int index) {
  return index < rec->count ? rec->fields[index] : "";
}

static int names_equal(const struct database* db, const char* a, const char* b) {
  return db->ignore_case ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

/* Whether `wanted` is one of the comma-separated names in `list`. */
static int list_contains(const struct database* db, const char* list, const char* wanted) {
  size_t wanted_length = strlen(wanted);
  const char* item = list;
  while (*item != '\0') {
    const char* end = strchr(item, ',');
    size_t length = end != NULL ? (size_t)(end - item) : strlen(item);
    if (length == wanted_length && (db->ignore_case ? strncasecmp(item, wanted, length) == 0
                                                    : strncmp(item, wanted, length) == 0)) {
      return 1;
    }
    if (end == NULL) break;
    item = end + 1;
  }
  return 0;
}

/* The record's lookup keys (index 1), or its own name (index 2) when none are given. */
static int record_matches_name(const struct database* db, const struct record* rec,
                               const char* name) {
  const char* keys = field(rec, 1);
  if (*keys != '\0') return list_contains(db, keys, name);
  const char* own = field(rec, 2);
  return strcmp(own, NULL_FIELD) != 0 && names_equal(db, own, name);
}

/* Bump allocator over the caller's buffer. */
struct arena {
  char* next;
  size_t left;
};

static void* arena_take(struct arena* arena, size_t size, size_t alignment) {
  size_t pad = (alignment - (uintptr_t)arena->next % alignment) % alignment;
  if (pad + size > arena->left) return NULL;
  void* result = arena->next + pad;
  arena->next += pad + size;
  arena->left -= pad + size;
  return result;
}

/* Copies a field into the buffer; "(null)" becomes NULL. Returns 0 when out of room. */
static int arena_copy(struct arena* arena, const char* text, char** out) {
  if (strcmp(text, NULL_FIELD) == 0) {
    *out = NULL;
    return 1;
  }
  size_t size = strlen(text) + 1;
  char* copy = arena_take(arena, size, 1);
  if (copy == NULL) return 0;
  memcpy(copy, text, size);
  *out = copy;
  return 1;
}

static enum nss_status out_of_room(int* errnop) {
  *errnop = ERANGE;
  return NSS_STATUS_TRYAGAIN;
}

static enum nss_status fill_passwd(const struct record* rec, struct passwd* pw, char* buffer,
                                   size_t buflen, int* errnop) {
  struct arena arena = {buffer, buflen};
  memset(pw, 0, sizeof *pw);
  pw->pw_uid = (uid_t)strtoul(field(rec, 4), NULL, 10);
  pw->pw_gid = (gid_t)strtoul(field(rec, 5), NULL, 10);
  if (!arena_copy(&arena, field(rec, 2), &pw->pw_name) ||
      !arena_copy(&arena, field(rec, 3), &pw->pw_passwd) ||
      !arena_copy(&arena, field(rec, 6), &pw->pw_gecos) ||
      !arena_copy(&arena, field(rec, 7), &pw->pw_dir) ||
      !arena_copy(&arena, field(rec, 8), &pw->pw_shell)) {
    return out_of_room(errnop);
  }
  return NSS_STATUS_SUCCESS;
}

static size_t member_count(const char* members) {
  size_t count = 0;
  int in_item = 0;
  for (const char* c = members; *c != '\0'; c++) {
    if (*c == ',') {
      in_item = 0;
    } else if (!in_item) {
      in_item = 1;
      count++;
    }
  }
  return count;
}

static enum nss_status fill_group(const struct record* rec, struct group* gr, char* buffer,
                                  size_t buflen, int* errnop) {
  struct arena arena = {buffer, buflen};
  memset(gr, 0, sizeof *gr);
  gr->gr_gid = (gid_t)strtoul(field(rec, 4), NULL, 10);
  const char* members = field(rec, 5);
  size_t count = member_count(members);
  char** list = (char**)arena_take(&arena, (count + 1) * sizeof(char*), _Alignof(char*));
  if (list == NULL || !arena_copy(&arena, field(rec, 2), &gr->gr_name) ||
      !arena_copy(&arena, field(rec, 3), &gr->gr_passwd)) {
    return out_of_room(errnop);
  }
  size_t n = 0;
  const char* item = members;
  while (n < count) {
    while (*item == ',') item++;
    size_t length = strcspn(item, ",");
    char* copy = arena_take(&arena, length + 1, 1);
    if (copy == NULL) return out_of_room(errnop);
    memcpy(copy, item, length);
    copy[length] = '\0';
    list[n++] = copy;
    item += length;
  }
  list[count] = NULL;
  gr->gr_mem = list;
  return NSS_STATUS_SUCCESS;
}

/* Lookups: read the file, find the first matching record of the kind, fill the result. */

typedef int (*record_predicate)(const struct database*, const struct record*, const void*);

static const struct record* find_record(const struct database* db, enum record_kind kind,
                                        record_predicate matches, const void* key) {
  for (size_t i = 0; i < db->count; i++) {
    if (db->records[i].kind == kind && matches(db, &db->records[i], key)) {
      return &db->records[i];
    }
  }
  return NULL;
}

static int match_name(const struct database* db, const struct record* rec, const void* key) {
  return record_matches_name(db, rec, key);
}

static int match_id(const struct database* db, const struct record* rec, const void* key) {
  (void)db;
  /* UID of a passwd record, GID of a group record: both are the fifth field. */
  return strtoul(field(rec, 4), NULL, 10) == *(const unsigned long*)key;
}

static enum nss_status lookup_passwd(record_predicate matches, const void* key, struct passwd* pw,
                                     char* buffer, size_t buflen, int* errnop) {
  struct database db = {0};
  if (database_load(&db) != 0) {
    *errnop = ENOMEM;
    return NSS_STATUS_TRYAGAIN;
  }
  const struct record* rec = find_record(&db, RECORD_PASSWD, matches, key);
  enum nss_status status = NSS_STATUS_NOTFOUND;
  if (rec != NULL) {
    status = fill_passwd(rec, pw, buffer, buflen, errnop);
  } else {
    *errnop = ENOENT;
  }
  database_free(&db);
  return status;
}

static enum nss_status lookup_group(record_predicate matches, const void* key, struct group* gr,
                                    char* buffer, size_t buflen, int* errnop) {
  struct database db = {0};
  if (database_load(&db) != 0) {
    *errnop = ENOMEM;
    return NSS_STATUS_TRYAGAIN;
  }
  const struct record* rec = find_record(&db, RECORD_GROUP, matches, key);
  enum nss_status status = NSS_STATUS_NOTFOUND;
  if (rec != NULL) {
    status = fill_group(rec, gr, buffer, buflen, errnop);
  } else {
    *errnop = ENOENT;
  }
  database_free(&db);
  return status;
}

/* Enumeration state, one per database, as a files backend keeps its open stream. */
struct enumeration {
  struct database db;
  size_t position;
  int loaded;
};

static struct enumeration passwd_enumeration;
static struct enumeration group_enumeration;

static void enumeration_reset(struct enumeration* e) {
  database_free(&e->db);
  e->position = 0;
  e->loaded = 0;
}

static const struct record* enumeration_next(struct enumeration* e, enum record_kind kind,
                                             int* failed) {
  *failed = 0;
  if (!e->loaded) {
    if (database_load(&e->db) != 0) {
      *failed = 1;
      return NULL;
    }
    e->loaded = 1;
  }
  while (e->position < e->db.count) {
    const struct record* rec = &e->db.records[e->position];
    if (rec->kind == kind) return rec;
    e->position++;
  }
  return NULL;
}

enum nss_status _nss_quorvanetest_setpwent(void) {
  enumeration_reset(&passwd_enumeration);
  return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_quorvanetest_endpwent(void) {
  enumeration_reset(&passwd_enumeration);
  return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_quorvanetest_getpwent_r(struct passwd* pw, char* buffer, size_t buflen,
                                             int* errnop) {
  int failed;
  const struct record* rec = enumeration_next(&passwd_enumeration, RECORD_PASSWD, &failed);
  if (failed) {
    *errnop = ENOMEM;
    return NSS_STATUS_TRYAGAIN;
  }
  if (rec == NULL) {
    *errnop = ENOENT;
    return NSS_STATUS_NOTFOUND;
  }
  enum nss_status status = fill_passwd(rec, pw, buffer, buflen, errnop);
  /* On ERANGE the caller retries the same entry with a larger buffer. */
  if (status == NSS_STATUS_SUCCESS) passwd_enumeration.position++;
  return status;
}

enum nss_status _nss_quorvanetest_getpwnam_r(const char* name, struct passwd* pw, char* buffer,
                                             size_t buflen, int* errnop) {
  return lookup_passwd(match_name, name, pw, buffer, buflen, errnop);
}

enum nss_status _nss_quorvanetest_getpwuid_r(uid_t uid, struct passwd* pw, char* buffer,
                                             size_t buflen, int* errnop) {
  unsigned long key = uid;
  return lookup_passwd(match_id, &key, pw, buffer, buflen, errnop);
}

enum nss_status _nss_quorvanetest_setgrent(void) {
  enumeration_reset(&group_enumeration);
  return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_quorvanetest_endgrent(void) {
  enumeration_reset(&group_enumeration);
  return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_quorvanetest_getgrent_r(struct group* gr, char* buffer, size_t buflen,
                                             int* errnop) {
  int failed;
  const struct record* rec = enumeration_next(&group_enumeration, RECORD_GROUP, &failed);
  if (failed) {
    *errnop = ENOMEM;
    return NSS_STATUS_TRYAGAIN;
  }
  if (rec == NULL) {
    *errnop = ENOENT;
    return NSS_STATUS_NOTFOUND;
  }
  enum nss_status status = fill_group(rec, gr, buffer, buflen, errnop);
  if (status == NSS_STATUS_SUCCESS) group_enumeration.position++;
  return status;
}

enum nss_status _nss_quorvanetest_getgrnam_r(const char* name, struct group* gr, char* buffer,
                                             size_t buflen, int* errnop) {
  return lookup_group(match_name, name, gr, buffer, buflen, errnop);
}

enum nss_status _nss_quorvanetest_getgrgid_r(gid_t gid, struct group* gr, char* buffer,
                                             size_t buflen, int* errnop) {
  unsigned long key = gid;
  return lookup_group(match_id, &key, gr, buffer, buflen, errnop);
}

/* Adds every group that lists `user` (other than `skip`) to *groups, growing it as glibc's
 * initgroups_dyn contract allows: up to `limit` entries when limit > 0. */
enum nss_status _nss_quorvanetest_initgroups_dyn(const char* user, gid_t skip, long int* start,
                                                 long int* size, gid_t** groups, long int limit,
                                                 int* errnop) {
  struct database db = {0};
  if (database_load(&db) != 0) {
    *errnop = ENOMEM;
    return NSS_STATUS_TRYAGAIN;
  }
  enum nss_status status = NSS_STATUS_SUCCESS;
  for (size_t i = 0; i < db.count; i++) {
    const struct record* rec = &db.records[i];
    if (rec->kind != RECORD_GROUP || !list_contains(&db, field(rec, 5), user)) continue;
    gid_t gid = (gid_t)strtoul(field(rec, 4), NULL, 10);
    if (gid == skip) continue;
    if (*start == *size) {
      if (limit > 0 && *size >= limit) break;
      long int grown_size = *size > 0 ? *size * 2 : 8;
      if (limit > 0 && grown_size > limit) grown_size = limit;
      gid_t* grown = realloc(*groups, (size_t)grown_size * sizeof *grown);
      if (grown == NULL) {
        *errnop = ENOMEM;
        status = NSS_STATUS_TRYAGAIN;
        break;
      }
      *groups = grown;
      *size = grown_size;
    }
    (*groups)[(*start)++] = gid;
  }
  database_free(&db);
  return status;
}
