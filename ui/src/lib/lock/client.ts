// The lock screen's command wrapper: the password, or the wallet's own secret under a new password.
import { getNodeClient } from "../node/client";
import type { WalletKind } from "../node/views";
import { parseSecret, splitWords } from "../onboarding/secrets";

export const UnlockClient = {
  unlock: async (password: string): Promise<void> => {
    await getNodeClient().call("unlock_wallet", { password });
  },
  // A MetaMask node holds only the files key; an in-node wallet takes its words or private key.
  restore: async (kind: WalletKind, secret: string, password: string): Promise<void> => {
    if (kind === "metamask") {
      await getNodeClient().call("import_files_key", { recovery_phrase: splitWords(secret), password });
    } else {
      await getNodeClient().call("import_wallet", { ...parseSecret(secret), password });
    }
  },
};
