// The wallet panel's command wrapper and the wallet view with its recent activity, shared by the
// wallet dialog and the send dialog for the life of the page.
import { signal } from "@preact/signals";
import { getNodeClient } from "../node/client";
import { latestOnly } from "../node/latest";
import type { Events, RequestOf } from "../node/commands";
import type { WalletActivityRow, WalletView } from "../node/views";

export type SendRecord = RequestOf<"send_token">;

export const WalletClient = {
  get: () => getNodeClient().call("get_wallet"),
  activity: () => getNodeClient().call("list_wallet_activity"),
  estimate: (record: SendRecord) => getNodeClient().call("estimate_send", record),
  send: (record: SendRecord) => getNodeClient().call("send_token", record),
  onUpdate: (handler: (view: Events["node://wallet-updated"]) => void) => getNodeClient().on("node://wallet-updated", handler),
};

export class WalletStore {
  readonly info = signal<WalletView | null>(null);
  readonly activity = signal<WalletActivityRow[]>([]);
  private subscribed = false;
  private readonly answer = latestOnly();
  private readonly rows = latestOnly();

  // Both together, replaced together; after the first success the balances follow the node's
  // events, and the activity is read again with each of them, since a balance moves only with a
  // movement the activity lists.
  async load(): Promise<void> {
    await this.answer(
      () => Promise.all([WalletClient.get(), WalletClient.activity()]),
      ([info, activity]) => {
        this.info.value = info;
        this.activity.value = activity;
      },
    );
    if (this.subscribed) return;
    this.subscribed = true;
    await WalletClient.onUpdate((view) => {
      this.info.value = view;
      // Its failure leaves the rows shown before.
      this.rows(WalletClient.activity, (activity) => (this.activity.value = activity)).catch(() => undefined);
    });
  }
}

export const walletStore = new WalletStore();
