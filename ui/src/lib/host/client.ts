// The command wrapper of the hosting commands and the events the hosting state follows. Records are built by the
// hosting screen; every operation answers what the node answers and fails with its error.
import { getNodeClient } from "../node/client";
import type { Events, OfferTermsRequest, RequestOf } from "../node/commands";

type Handler<E extends keyof Events> = (payload: Events[E]) => void;

export const HostClient = {
  getState: () => getNodeClient().call("get_host_state"),
  listDisks: () => getNodeClient().call("list_disks"),
  // The shell's native folder picker, the one an upload opens; null when the user cancels.
  pickFolder: () => getNodeClient().call("pick_upload_source", { kind: "folder" }),
  setStorage: (record: RequestOf<"set_storage_location">) => getNodeClient().call("set_storage_location", record),
  removeStorage: () => getNodeClient().call("remove_storage_location"),
  setEnabled: (enabled: boolean) => getNodeClient().call("set_hosting_enabled", { enabled }),
  previewOffer: (record: OfferTermsRequest) => getNodeClient().call("preview_offer", record),
  postOffer: (record: RequestOf<"post_offer">) => getNodeClient().call("post_offer", record),
  withdrawOffer: () => getNodeClient().call("withdraw_offer"),
  setAutoMatch: (enabled: boolean) => getNodeClient().call("set_auto_match", { enabled }),
  listContracts: () => getNodeClient().call("list_host_contracts"),
  withdrawCollateral: (orderId: string, slot: number) => getNodeClient().call("withdraw_collateral", { order_id: orderId, slot }),
  onAlert: (handler: Handler<"node://proof-alert">) => getNodeClient().on("node://proof-alert", handler),
  onContract: (handler: Handler<"node://host-contract-updated">) => getNodeClient().on("node://host-contract-updated", handler),
  onStatus: (handler: Handler<"node://status">) => getNodeClient().on("node://status", handler),
};
