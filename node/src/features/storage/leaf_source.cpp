/*
 * Opens a shard's data file as a leaf source and turns failures into node errors, keeping the code
 * and text of a std::system_error.
 */
#include "features/storage/leaf_source.hpp"

namespace vortan::features::storage::leaf_source {

std::unique_ptr<FileLeafSource> open(const std::filesystem::path& path) {
  try {
    return std::make_unique<FileLeafSource>(path);
  } catch (const std::system_error& error) {
    throw io_error(error);
  }
}

NodeError io_error(const std::system_error& error) { return NodeError::io(error.code(), error.what()); }

NodeError invalid_indices() { return NodeError::invalid_input("Invalid leaf indices."); }

}  // namespace vortan::features::storage::leaf_source
