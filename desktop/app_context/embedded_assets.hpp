// The asset table of the interface build that this program embeds. Its definition is generated
// from the build output, so each program links exactly one table.
#pragma once

#include "app_context/asset_table.hpp"

namespace vortan::desktop::app_context {

const AssetTable& embedded_assets();

}  // namespace vortan::desktop::app_context
