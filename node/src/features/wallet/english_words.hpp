// The standard English word list of recovery phrases, built into the program from
// node/data/bip39-english.txt.
#pragma once

#include <span>
#include <string_view>

namespace vortan::features::wallet {

std::span<const std::string_view> english_word_list();

}  // namespace vortan::features::wallet
