// What the file list offers on each of its entries: pending uploads and storage orders.
import type { FileEntry, PendingUpload, StorageOrder } from "../node/views";

export type RowAction = "download" | "cancel" | "public" | "copy_link" | "cancel_upload" | "retry" | "remove";

export function isPendingUpload(entry: FileEntry): entry is PendingUpload {
  return entry.order_id === null;
}

const ACTIVE_UPLOADS: readonly string[] = ["waiting", "preparing", "placing", "confirm_metamask"];
const LIVE_ORDERS: readonly string[] = ["stored", "matching", "at_risk"];

export function isUploadActive(upload: PendingUpload): boolean {
  return ACTIVE_UPLOADS.includes(upload.status);
}

export function uploadActions(upload: PendingUpload): RowAction[] {
  switch (upload.status) {
    case "waiting":
    case "preparing":
    case "confirm_metamask":
      return ["cancel_upload"];
    case "failed":
    case "interrupted":
      return ["retry", "remove"];
    default:
      return [];
  }
}

export function fileActions(order: StorageOrder): RowAction[] {
  const live = LIVE_ORDERS.includes(order.status);
  const actions: RowAction[] = [];
  if (live && order.matched_slots >= order.k) actions.push("download");
  if (order.open_slots > 0 && order.status !== "cancelled" && order.status !== "expired") actions.push("cancel");
  if (live && order.matched_slots > 0 && !order.is_public) actions.push("public");
  if (order.is_public && order.public_url) actions.push("copy_link");
  return actions;
}

// The locked share of the open slots, rounded down.
export function unmatchedRefund(order: StorageOrder): bigint {
  if (order.total_slots === 0) return 0n;
  return (BigInt(order.locked) * BigInt(order.open_slots)) / BigInt(order.total_slots);
}
