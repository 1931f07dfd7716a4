// The renting screen's command wrapper: files, uploads, orders, downloads, compensation and
// retrieval challenges, and the three events that report their progress.
import { getNodeClient } from "../node/client";
import type { Events, RequestOf } from "../node/commands";

type Handler<E extends keyof Events> = (payload: Events[E]) => void;

export const RentClient = {
  listFiles: (query?: string) => getNodeClient().call("list_files", { query }),
  pickSource: (kind: "file" | "folder") => getNodeClient().call("pick_upload_source", { kind }),
  inspect: (path: string) => getNodeClient().call("inspect_upload", { path }),
  quote: (request: RequestOf<"quote_order">) => getNodeClient().call("quote_order", request),
  startUpload: (request: RequestOf<"start_upload">) => getNodeClient().call("start_upload", request),
  cancelUpload: (uploadId: string) => getNodeClient().call("cancel_upload", { upload_id: uploadId }),
  retryUpload: (uploadId: string) => getNodeClient().call("retry_upload", { upload_id: uploadId }),
  removeUpload: (uploadId: string) => getNodeClient().call("remove_upload", { upload_id: uploadId }),
  cancelUnmatched: (orderId: string) => getNodeClient().call("cancel_order", { order_id: orderId }),
  download: (orderId: string) => getNodeClient().call("download_file", { order_id: orderId, dest_dir: null }),
  markPublic: (orderId: string) => getNodeClient().call("mark_public", { order_id: orderId }),
  listCompensations: () => getNodeClient().call("list_compensations"),
  claimCompensation: () => getNodeClient().call("claim_compensation"),
  listChallenges: () => getNodeClient().call("list_retrieval_challenges"),
  checkSlotHolder: (orderId: string, slot: number) =>
    getNodeClient().call("check_slot_holder", { order_id: orderId, slot }),
  onUploadProgress: (handler: Handler<"node://upload-progress">) => getNodeClient().on("node://upload-progress", handler),
  onOrderProgress: (handler: Handler<"node://order-progress">) => getNodeClient().on("node://order-progress", handler),
  onDownloadProgress: (handler: Handler<"node://download-progress">) => getNodeClient().on("node://download-progress", handler),
};
