// Writes and commits shared by the settings handlers.  Their lines are logged for `func`,
// the handler that makes the write (its __func__).
#pragma once

// What a log line shows for `value` of the key `key`: VEK_SECRET_MASK for the Wi-Fi
// passphrase, the mesh key and the WPS PIN, else the value ("<null>" for none).
const char *setting_shown_value(const char *key, const char *value);

// A default write: logs "setting default mib: NAME = VALUE", sets the running value, then
// the factory default.  0, or -1 (logged as an error) when either write failed; a write
// that failed is not followed by the next one.
int setting_default_write(const char *func, const char *name, const char *value);

// A commit: the configuration, then the factory area (both always run).  0, or -1 when
// either failed (logged).
int setting_commit(const char *func);

// Persists the factory area after a successful write.  0, or -1 (logged).
int setting_factory_commit(const char *func);
