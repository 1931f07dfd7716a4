// The phrases, keys and refusal sentences that the wallet and files-phrase tests share.
#pragma once

#include <string>

namespace vortan::test_support::wallet_texts {

// The BIP-39 test phrase of twelve words. The last word carries the checksum, so swapping in
// another word usually makes the phrase invalid.
inline const std::string kStandardPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// The first Ethereum account of kStandardPhrase, at the usual path m/44'/60'/0'/0/0. It is in
// lower case, without the EIP-55 checksum capitals, so a string comparison needs the same case.
inline const std::string kStandardAddress = "0x9858effd232b4033e47d90003d41ec34ecaeda94";
inline const std::string kOtherKey = "0x7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d";
// Derived from kOtherKey, so the two must change together.
inline const std::string kOtherAddress = "0x008aeeda4d805471df9b2a5b0f38a0c3bcba786b";
inline const std::string kMetamask = "0x3000000000000000000000000000000000000003";

inline const std::string kWalletExists =
    "This computer already has a wallet. Unlock it with your password, or use its 12 words to reset the password.";
// Unlike kWalletExists, this one rules out a replacement, because the words are confirmed.
inline const std::string kWalletConfirmed =
    "This wallet's 12 words are already confirmed, so it cannot be replaced. Unlock it with your password, or use its "
    "12 words to reset the password.";
inline const std::string kAnotherWallet =
    "This computer already uses another wallet. Type that wallet's own 12 words to reset its password.";
inline const std::string kFilesExists =
    "This computer already has a files phrase. Unlock it with your password, or use its 12 words to reset the "
    "password.";
inline const std::string kFilesConfirmed =
    "Your files phrase is already confirmed, so it cannot be replaced. Unlock it with your password, or use its 12 "
    "words to reset the password.";
// Ends with "your password" where kAnotherWallet has "its password", so swapping the nouns does
// not turn one into the other.
inline const std::string kAnotherFiles =
    "This computer already uses another files phrase. Type that phrase's own 12 words to reset your password.";

}  // namespace vortan::test_support::wallet_texts
