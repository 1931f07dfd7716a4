// The hosting screen's decisions on the node's values: the storage dialog's defaults, the removal
// warning, and the offer form's parsing, errors and prefill.
import { formatBytes, formatUsdg, parseUsdg, type DurationChoice } from "../format";
import type { Disk, HostContractRow, HostState, ProofAlert } from "../node/views";
import { texts } from "../texts";

export const GB_BYTES = 1e9;
const DEFAULT_ALLOCATION_BYTES = 500 * GB_BYTES;

// The folder the node adds inside the chosen one and keeps the shards in.
export const NODE_SUBFOLDER = "vortan-storage";

const separatorOf = (path: string) => (path.includes("\\") && !path.includes("/") ? "\\" : "/");
const endsWithSeparator = (path: string) => path.endsWith("/") || path.endsWith("\\");

// A folder inside another, with one separator between them.
export function joinPath(parent: string, name: string): string {
  return endsWithSeparator(parent) ? parent + name : parent + separatorOf(parent) + name;
}

// A full path: from the root of a Linux file system, or from a Windows drive or share.
export function isAbsolutePath(path: string): boolean {
  return path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\");
}

// Whether the mount point holds the path: the same folder or one below it, compared in upper case
// so that a drive letter of either case matches.
function mountHolds(mount: string, path: string): boolean {
  const m = mount.toUpperCase();
  const p = path.toUpperCase();
  if (p === m) return true;
  return p.startsWith(endsWithSeparator(m) ? m : m + separatorOf(m));
}

// The disk whose mount point holds the storage folder (the deepest one: /mnt/data rather than /),
// else the one with the most free space, the earlier on a tie.
export function defaultDisk(disks: Disk[], storagePath: string | null): Disk | undefined {
  if (storagePath !== null) {
    let holding: Disk | undefined;
    for (const disk of disks) {
      if (mountHolds(disk.path, storagePath) && (holding === undefined || disk.path.length > holding.path.length)) {
        holding = disk;
      }
    }
    if (holding) return holding;
  }
  let best: Disk | undefined;
  for (const disk of disks) if (best === undefined || disk.free_bytes > best.free_bytes) best = disk;
  return best;
}

const withoutSeparator = (path: string) => (endsWithSeparator(path) && path.length > 1 ? path.slice(0, -1) : path);
const samePath = (a: string, b: string) => withoutSeparator(a).toUpperCase() === withoutSeparator(b).toUpperCase();

// The folder in which the node will keep the shards when `folder` is saved: the folder set
// (`current`) when it names that folder or the one chosen for it, as the node takes either, else
// the node's own folder inside it.
export function shardFolder(folder: string, current: string | null = null): string {
  if (current !== null && (samePath(folder, current) || samePath(joinPath(folder, NODE_SUBFOLDER), current))) return current;
  return joinPath(folder, NODE_SUBFOLDER);
}

export interface StorageForm {
  disk: string;
  folder: string;
  allocation: string;
}

// Bytes as gigabytes the node takes, never more than them: rounded down, since the node refuses
// more than the room there is; in hundredths below 1 GB, where whole gigabytes would give nothing.
function gigabytesDown(bytes: number): string {
  if (bytes >= GB_BYTES) return String(Math.floor(bytes / GB_BYTES));
  return String(Math.floor(bytes / (GB_BYTES / 100)) / 100);
}

// What the dialog proposes for a disk with this much free space.
function proposedAllocation(freeBytes: number): string {
  return gigabytesDown(Math.min(freeBytes, DEFAULT_ALLOCATION_BYTES));
}

// Bytes as gigabytes with every digit they have, which `gigabytes` reads back to the same bytes.
export function gigabytesExact(bytes: number): string {
  const whole = Math.floor(bytes / GB_BYTES);
  const fraction = String(bytes - whole * GB_BYTES).padStart(9, "0").replace(/0+$/, "");
  return fraction === "" ? String(whole) : `${whole}.${fraction}`;
}

export function storageForm(disks: Disk[], storage: HostState["storage"]): StorageForm {
  const disk = defaultDisk(disks, storage?.path ?? null);
  return {
    disk: disk?.path ?? "",
    folder: storage ? storage.path : disk ? disk.suggested_folder : "",
    allocation: storage ? gigabytesExact(storage.allocated_bytes) : proposedAllocation(disk?.free_bytes ?? 0),
  };
}

// Typed gigabytes in bytes; NaN for text that is not a number, 0 for empty text.
export const gigabytes = (text: string) => Math.round(Number(text) * GB_BYTES);

const isHeld = (row: HostContractRow) => row.status === "active" || row.status === "missed_once";

// The contracts still running, by name, that switching hosting off keeps proving.
export function offContracts(contracts: HostContractRow[]): string[] {
  return contracts.filter(isHeld).map((row) => texts.host.contractName(row.order_id, row.slot));
}

export function removalConsequence(contracts: HostContractRow[]): string {
  const holding = contracts.filter(isHeld);
  const atRisk = holding.reduce((sum, row) => sum + BigInt(row.collateral_remaining), 0n);
  return texts.host.removeConsequence(holding.length, formatUsdg(atRisk));
}

// Whole base units, or null for a malformed price and for zero.
export function offerPrice(text: string): bigint | null {
  const units = parseUsdg(text);
  return units === null || units === 0n ? null : units;
}

export function priceError(text: string): string | null {
  return text !== "" && offerPrice(text) === null ? texts.upload.invalidPrice : null;
}

// `standing` is the capacity of the offer that stands (0 without one): a new posting may keep it.
export function capacityError(text: string, free: number | null, standing = 0): string | null {
  const bytes = gigabytes(text);
  if (text !== "" && !(bytes > 0)) return texts.host.capacityInvalid;
  if (free === null || bytes <= Math.max(free, standing)) return null;
  // Told rounded down: a limit rounded up would name the very figure it refuses.
  return standing > free ? texts.host.capacityAboveOffer(formatBytes(standing, "down")) : texts.host.capacityTooBig(formatBytes(free, "down"));
}

// The folder's free storage: its allocation less what it holds.
export function freeSpace(storage: HostState["storage"]): number | null {
  if (!storage) return null;
  return Math.max(0, storage.allocated_bytes - storage.used_bytes);
}

// The capacity the offer form opens with: the offer as it stands (the node takes it again), else
// the room left rounded down, so that the form never opens refusing its own figure (rounding
// either to the nearest gigabyte did: a 0.9 GB offer opened as 1, and 487.6 GB of room as a
// refused 488). Empty when there is no room at all.
// Never above what the disk has free either: the part of the allocation not yet written must find
// its room there.
export function capacityPrefill(state: HostState): string {
  const offered = state.offer?.capacity_bytes;
  const free = freeSpace(state.storage);
  const disk = state.storage?.disk_free_bytes ?? Infinity;
  if (offered !== undefined && offered <= disk) return String(offered / GB_BYTES);
  if (free === null) return offered !== undefined ? String(offered / GB_BYTES) : "";
  const room = gigabytesDown(Math.min(offered ?? free, free, disk));
  return Number(room) > 0 ? room : "";
}

// The choice nearest to a duration, the shorter on a tie.
export function nearestChoice(choices: DurationChoice[], periods: number): number {
  let best = choices[0]!;
  for (const choice of choices) if (Math.abs(choice.value - periods) < Math.abs(best.value - periods)) best = choice;
  return best.value;
}

// What the form was last filled from: the posted offer and the folder's allocation, else the
// storage folder. The disk's free space is left out: it moves with every write, and the form would
// lose what the user typed.
export function prefillKey(state: HostState): string {
  const room = `${state.storage?.path ?? ""}:${state.storage?.allocated_bytes ?? 0}`;
  if (state.offer) return `${state.offer.provider}:${state.offer.posted_at}:${state.offer.capacity_bytes}:${room}`;
  return `none:${room}`;
}

// The proof notice's title: the proofs' own while every alert is about a proof, else each kind
// counted under its own name, proofs first.
export function alertTitle(alerts: ProofAlert[]): string {
  const t = texts.host;
  const count = (kind: ProofAlert["kind"]) => alerts.filter((alert) => alert.kind === kind).length;
  const terminated = count("slashed");
  const retrieval = count("retrieval_open");
  const folder = count("storage_folder");
  const webrtc = count("webrtc_missing");
  const proofs = alerts.length - terminated - retrieval - folder - webrtc;
  if (proofs === alerts.length) return t.alertTitle(proofs);
  const parts: string[] = [];
  if (proofs > 0) parts.push(t.alertTitle(proofs));
  if (terminated > 0) parts.push(t.alertParts.terminated(terminated));
  if (retrieval > 0) parts.push(t.alertParts.retrieval(retrieval));
  if (folder > 0) parts.push(t.alertParts.folder);
  if (webrtc > 0) parts.push(t.alertParts.webrtc);
  return parts.join(" · ");
}

// The storage folder cannot be used now, as the node's alert tells it.
export const folderUnusable = (state: HostState | null) => state?.alerts.some((alert) => alert.kind === "storage_folder") ?? false;
