// The set-up's command wrapper: wallet creation and import, the browser-wallet connection, the
// files phrase, the backup check and the end of set-up.
import { getNodeClient } from "../node/client";
import type { Events } from "../node/commands";
import { parseSecret, splitWords } from "./secrets";

const withReplace = (password: string, replace: boolean) => (replace ? { password, replace: true } : { password });

export const OnboardingClient = {
  createWallet: (password: string, replace = false) => getNodeClient().call("create_wallet", withReplace(password, replace)),
  importWallet: (secret: string, password: string) => getNodeClient().call("import_wallet", { ...parseSecret(secret), password }),
  connectMetamask: () => getNodeClient().call("connect_metamask"),
  onMetamaskConnected: (handler: (payload: Events["node://metamask-connected"]) => void) =>
    getNodeClient().on("node://metamask-connected", handler),
  createFilesKey: (password: string, replace = false) => getNodeClient().call("create_files_key", withReplace(password, replace)),
  importFilesKey: async (phrase: string, password: string): Promise<void> => {
    await getNodeClient().call("import_files_key", { recovery_phrase: splitWords(phrase), password });
  },
  confirmBackup: async (answers: string[]): Promise<boolean> => {
    const { ok } = await getNodeClient().call("confirm_backup", { words: answers.map((answer) => answer.trim()) });
    return ok;
  },
  finish: () => getNodeClient().call("finish_onboarding"),
};
