// The settings table `kv`: small texts under dotted keys that change while the node runs
// (`onboarded`, `hosting.enabled`, `chain_sync.block`, ...). Each key belongs to one feature,
// which alone decides the form of its value. Keys compare exactly, letter case included; an
// empty text is a value, different from an absent key. Nothing is cached here.
#pragma once

#include <optional>
#include <string>

#include "store/db/pool.hpp"

namespace vortan::db {

// The value under the key, or none when no row has it. Throws NodeError (kind Db).
runtime::Task<std::optional<std::string>> kv_get(const Pool& pool, std::string key);

// Afterwards exactly one row holds the key, with this value. One statement, so the later of two
// writers wins. Throws NodeError (kind Db).
runtime::Task<void> kv_set(const Pool& pool, std::string key, std::string value);

}  // namespace vortan::db
