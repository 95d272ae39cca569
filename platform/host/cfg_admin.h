// Control of the host configuration store, for tests and tools/cfgtool only (the
// daemons use platform/cfg.h).
//
// The store is the database "/etc/cfm/cfm.db" of the device, with one table per area:
//   running        the values GetValue reads and SetValue writes
//   saved          the running values as of the last CommitCfm / prod_cfm_commit
//   default        factory defaults (cfms_set_default_cfg)
//   factory        the factory parameter area (ApmibGetValue / ApmibSetValue)
//   factory-saved  the factory area as of the last ApmibCommitCfm
//   tmp            the temporary key-value table (db_get_int_value)
// and a list of refused keys: a write of a refused key into that area fails (a commit
// fails when a refused key would be copied into "saved" or "factory-saved").  The
// calls below write past the refusals.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class cfg_area { running, saved, defaults, factory, factory_saved, tmp };

// "running", "saved", "default", "factory", "factory-saved", "tmp".
const char *cfg_area_name(cfg_area area);
std::optional<cfg_area> cfg_area_by_name(const std::string &name);

bool cfg_admin_set(cfg_area area, const std::string &key, const std::string &value);
bool cfg_admin_unset(cfg_area area, const std::string &key);
std::optional<std::string> cfg_admin_get(cfg_area area, const std::string &key);

using cfg_pairs = std::vector<std::pair<std::string, std::string>>;
// Every key of an area with its value, sorted by key; nullopt when the store fails.
std::optional<cfg_pairs> cfg_admin_list(cfg_area area);

// Makes writes of `key` into `area` fail (refuse true) or work again (false).
bool cfg_admin_refuse(cfg_area area, const std::string &key, bool refuse);
// Every refusal as (area name, key).
std::optional<cfg_pairs> cfg_admin_refusals();
