// The file codec's domain-separation labels, fixed forever: each is hashed or authenticated as
// exactly its bytes, with no terminator, length or separator.
#pragma once

#include <string_view>

namespace vortan::codec::stream {

// Leads the key commitment in an encrypted stream's header (24 bytes).
inline constexpr std::string_view key_commitment_label = "vortan-key-commitment-v1";
// The associated data of a sealed manifest (18 bytes).
inline constexpr std::string_view manifest_label = "vortan-manifest-v1";
// Leads the derivation of the owner's root key from the files secret (18 bytes).
inline constexpr std::string_view root_key_label = "vortan-root-key-v2";

static_assert(key_commitment_label.size() == 24 && manifest_label.size() == 18 && root_key_label.size() == 18);

}  // namespace vortan::codec::stream
