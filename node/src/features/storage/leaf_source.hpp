// Reading a stored shard's leaves for proofs: the positional leaf source over its data file
// (leaves past the end read as zero) and the turning of its failures into node errors. The
// source blocks on the file system; one source may serve several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/error.hpp"
#include "vortan/core/merkle/file_tree.hpp"

namespace vortan::features::storage::leaf_source {

using FileLeafSource = core::merkle::FileLeafSource;

// The data file opened for reading, its length taken from the open handle. Throws NodeError Io.
std::unique_ptr<FileLeafSource> open(const std::filesystem::path& path);

// A failed read of a leaf source or of a tree build as the node's input/output error, with the
// file layer's own text.
NodeError io_error(const std::system_error& error);

// The node's error for a multiproof that refused its index list: InvalidInput "Invalid leaf
// indices.".
NodeError invalid_indices();

}  // namespace vortan::features::storage::leaf_source
