// Configuration store: running values by key, their factory defaults, the factory
// parameter area, and the temporary key-value table.
//
// A value set here is seen at once by every process of the device; a commit marks what
// is set as saved, so that what was and was not committed can be told apart (see
// tools/cfgtool).  Buffers always carry their size: the C++ templates below take it from
// the caller's array, so a daemon keeps its buffer widths and nothing runs past them.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Running configuration.  GetValue_n copies the text value of `key` into `buffer`
// (cut to size - 1 characters, always terminated; empty when unset) and returns 1 when
// the key is set, else 0.
int GetValue_n(const char *key, char *buffer, size_t size);
int prod_cfm_get_int_val(const char *key); // 0 when unset or not a number
// The writes and commits below return 0 on success, negative on failure.
int prod_cfm_set_int_val(const char *key, int value);
int prod_cfm_set_val(const char *key, const char *value);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the platform's own name
int __wrap_SetValue(const char *key, const char *value);
int prod_cfm_commit(void);
int CommitCfm(void);
// Sets the factory default of `key`; negative on failure.
int cfms_set_default_cfg(const char *key, const char *value);

// Factory parameter area.  ApmibGetValue_n: non-zero on success; on failure the buffer
// is left unchanged.  ApmibSetValue: non-zero on success.
int ApmibGetValue_n(const char *key, char *buffer, size_t size);
int ApmibSetValue(const char *key, const char *value);
int ApmibCommitCfm(void);

// Temporary key-value table (volatile values other services publish).
typedef struct tmp_kv_table tmp_kv_table_t;
tmp_kv_table_t *get_tmp_kv_table(void);
int db_get_int_value(tmp_kv_table_t *table, const char *key); // 0 when unset

#ifdef __cplusplus
}

template <size_t N>
inline int GetValue(const char *key, char (&buffer)[N])
{
    return GetValue_n(key, buffer, N);
}

template <size_t N>
inline int ApmibGetValue(const char *key, char (&buffer)[N])
{
    return ApmibGetValue_n(key, buffer, N);
}
#endif
