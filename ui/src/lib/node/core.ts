// The command wrapper that the whole interface shares: the node's status, network parameters,
// key figures, opening links, and the events that keep them current.
import { getNodeClient } from "./client";
import type { Events } from "./commands";

type Handler<E extends keyof Events> = (payload: Events[E]) => void;

export const CoreClient = {
  getStatus: () => getNodeClient().call("get_status"),
  getParams: () => getNodeClient().call("get_network_params"),
  getKpis: () => getNodeClient().call("get_kpis"),
  openUrl: async (url: string): Promise<void> => {
    await getNodeClient().call("open_url", { url });
  },
  onStatus: (handler: Handler<"node://status">) => getNodeClient().on("node://status", handler),
  onOrderProgress: (handler: Handler<"node://order-progress">) => getNodeClient().on("node://order-progress", handler),
  onWalletUpdated: (handler: Handler<"node://wallet-updated">) => getNodeClient().on("node://wallet-updated", handler),
};
