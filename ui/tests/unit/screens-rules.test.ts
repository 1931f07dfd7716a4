import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { durationChoices, formatBytes } from "../../src/lib/format";
import {
  alertTitle, capacityError, capacityPrefill, defaultDisk, freeSpace, gigabytes, isAbsolutePath, joinPath, nearestChoice, offContracts, prefillKey, priceError, removalConsequence, shardFolder,
  storageForm,
} from "../../src/lib/host/rules";
import { createShellBridge, setNodeClient } from "../../src/lib/node/client";
import type { Disk, HostContractRow, HostState, PendingUpload, ProofAlert, StorageOrder } from "../../src/lib/node/views";
import { fileActions, unmatchedRefund, uploadActions } from "../../src/lib/rent/entries";
import { RentState } from "../../src/lib/rent/state";
import { cancelConsequence } from "../../src/lib/rent/FileTable";
import { toastStore } from "../../src/lib/kit/toasts";
import { fakeShell, installFakeShell } from "../support/fake-shell";

function order(fields: Partial<StorageOrder> = {}): StorageOrder {
  return {
    order_id: "1", name: "a.pdf", size_bytes: 1, created_at: 0, expires_at: null, price: "1", duration: 1, step: 1, checks: 1,
    k: 2, total_slots: 6, matched_slots: 6, open_slots: 0, paid: "0", refunded: "0", proofs_accepted: 0, proofs_missed: 0, locked: "1000000", status: "stored",
    is_public: false, public_url: null, unsent_slots: [], stalled_slots: [], ...fields,
  };
}

function upload(fields: Partial<PendingUpload> = {}): PendingUpload {
  return {
    order_id: null, upload_id: "5", name: "b.pdf", kind: "file", size_bytes: 1, created_at: 0, status: "preparing", percent: 40,
    error: null, price: "1", duration: 1, k: 1, total_slots: 3, ...fields,
  };
}

describe("the actions of the file list", () => {
  it.each<[string, Partial<StorageOrder>, string[]]>([
    ["stored, all matched, not public", {}, ["download", "public"]],
    ["matching, 5 matched, 1 open", { status: "matching", matched_slots: 5, open_slots: 1 }, ["download", "cancel", "public"]],
    ["public with a link", { is_public: true, public_url: "/public/1" }, ["download", "copy_link"]],
    ["expired with open slots", { status: "expired", open_slots: 2, matched_slots: 4 }, []],
    ["cancelled with open slots", { status: "cancelled", open_slots: 2, matched_slots: 0 }, []],
    ["matching below k", { status: "matching", matched_slots: 1, open_slots: 5 }, ["cancel", "public"]],
    ["an unknown status with open slots", { status: "odd" as StorageOrder["status"], open_slots: 1 }, ["cancel"]],
  ])("an order %s", (_name, fields, actions) => {
    expect(fileActions(order(fields))).toEqual(actions);
  });

  it.each<[PendingUpload["status"], string[]]>([
    ["waiting", ["cancel_upload"]],
    ["preparing", ["cancel_upload"]],
    ["confirm_metamask", ["cancel_upload"]],
    ["placing", []],
    ["failed", ["retry", "remove"]],
    ["interrupted", ["retry", "remove"]],
  ])("an upload %s", (status, actions) => {
    expect(uploadActions(upload({ status }))).toEqual(actions);
  });

  it("refunds the locked share of the open slots, rounded down", () => {
    expect(unmatchedRefund(order({ open_slots: 4 }))).toBe(666_666n);
    expect(cancelConsequence(order({ open_slots: 4, matched_slots: 2 }))).toBe(
      "4 unmatched slots will be cancelled and 0.666666 USDG returns to your wallet. Providers can no longer match them. The 2 matched slots keep storing your file.",
    );
    expect(cancelConsequence(order({ total_slots: 0, open_slots: 1, matched_slots: 0 }))).toBe(
      "1 unmatched slot will be cancelled and 0.00 USDG returns to your wallet. Providers can no longer match it. Nothing of this file stays stored.",
    );
  });
});

describe("the renting state", () => {
  beforeAll(() => {
    installFakeShell({ answers: { list_files: { result: [] }, list_retrieval_challenges: { result: [] } } });
    setNodeClient(createShellBridge((globalThis as unknown as { __VORTAN_SHELL__: never }).__VORTAN_SHELL__));
  });

  afterEach(() => {
    vi.useRealTimers();
    fakeShell().invokes.length = 0;
    toastStore.clear();
  });

  const loads = () => fakeShell().invokes.filter((entry) => entry.command === "list_files").length;
  const settle = () => new Promise((done) => setTimeout(done, 0));

  it("moves an upload in place within its status and reloads on anything else", async () => {
    const state = new RentState();
    state.files.value = [upload()];
    state.onUpload({ upload_id: "5", status: "preparing", percent: 60, order_id: null, error: null });
    state.onUpload({ upload_id: "5", status: "preparing", percent: 35, order_id: null, error: null });
    expect((state.files.value[0] as PendingUpload).percent).toBe(60);
    expect(loads()).toBe(0);
    state.onUpload({ upload_id: "5", status: "placing", percent: 100, order_id: null, error: null });
    await settle();
    expect(loads()).toBe(1);
    state.onUpload({ upload_id: "5", status: null, percent: 100, order_id: "77", error: null });
    expect(toastStore.toasts.value.map((toast) => toast.message)).toEqual(["Order #77 placed. Shards are on their way to providers."]);
    expect(state.unsettled()).toBe(true);
  });

  it("polls while something is unsettled and refreshes the key figures once when it settles", async () => {
    vi.useFakeTimers();
    const state = new RentState();
    state.files.value = [order({ status: "matching", order_id: "9" })];
    const settled = vi.fn();
    const stop = state.pollUntilSettled(settled);
    await vi.advanceTimersByTimeAsync(4_000);
    // The node now answers with nothing matching.
    expect(loads()).toBe(1);
    expect(settled).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(loads()).toBe(1);
    expect(settled).toHaveBeenCalledTimes(1);
    state.follow("9", (entry) => entry !== undefined, Date.now());
    await vi.advanceTimersByTimeAsync(4_000);
    expect(loads()).toBe(2);
    // A followed order is dropped when its follow window has passed.
    await vi.advanceTimersByTimeAsync(120_000);
    const ticks = loads();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(loads()).toBe(ticks);
    stop();
  });

  it("never has two of the poll's reloads out at once on a slow node", async () => {
    vi.useFakeTimers();
    const shell = fakeShell();
    const answer = shell.answers.list_files;
    shell.answers.list_files = { result: [order({ status: "matching", order_id: "9" })], delayMs: 10_000 };
    const state = new RentState();
    state.files.value = [order({ status: "matching", order_id: "9" })];
    const stop = state.pollUntilSettled(() => undefined);
    try {
      // Ticks at 4, 8 and 12 s: the first reload is still out for the two after it.
      await vi.advanceTimersByTimeAsync(12_000);
      expect(loads()).toBe(1);
      await vi.advanceTimersByTimeAsync(4_000);
      expect(loads()).toBe(2);
    } finally {
      stop();
      shell.answers.list_files = answer!;
    }
  });

  it("shows only the answer of the last list request sent", async () => {
    const shell = fakeShell();
    const answer = shell.answers.list_files;
    shell.queued.list_files = [{ result: [order({ order_id: "1" }), order({ order_id: "2" })], delayMs: 30 }, { result: [order({ order_id: "1" })] }];
    const state = new RentState();
    try {
      const reload = state.refresh();
      state.query.value = "one";
      await state.refresh();
      await reload;
      expect(state.files.value.map((entry) => entry.order_id)).toEqual(["1"]);
    } finally {
      shell.answers.list_files = answer!;
    }
  });
});

const disk = (path: string, freeGb: number, suggested = joinPath(path, "VortanStorage")): Disk => ({
  path, label: "", total_bytes: 4e12, free_bytes: freeGb * 1e9, suggested_folder: suggested,
});

describe("the storage dialog's defaults", () => {
  it.each<[string, Disk[], HostState["storage"], { disk: string; folder: string; allocation: string }]>([
    ["no folder: the disk with most space, at most 500 GB", [disk("C:\\", 100), disk("D:\\", 900)], null,
      { disk: "D:\\", folder: "D:\\VortanStorage", allocation: "500" }],
    ["no folder, less than 500 GB free", [disk("C:\\", 100), disk("D:\\", 120)], null,
      { disk: "D:\\", folder: "D:\\VortanStorage", allocation: "120" }],
    ["a tie goes to the earlier disk", [disk("C:\\", 100), disk("D:\\", 100)], null,
      { disk: "C:\\", folder: "C:\\VortanStorage", allocation: "100" }],
    ["a folder on a lower-case drive", [disk("C:\\", 900), disk("D:\\", 10)],
      { path: "d:\\shards", allocated_bytes: 1_400_000_000, used_bytes: 0, disk_free_bytes: 0 },
      { disk: "D:\\", folder: "d:\\shards", allocation: "1.4" }],
    // The allocation the node holds, every byte of it: a 1 MB folder read as 0 would be saved as 0.
    ["a folder of 1 MB", [disk("C:\\", 900)],
      { path: "C:\\shards", allocated_bytes: 1_000_000, used_bytes: 400_000, disk_free_bytes: 0 },
      { disk: "C:\\", folder: "C:\\shards", allocation: "0.001" }],
    ["a folder of a few bytes", [disk("C:\\", 900)],
      { path: "C:\\shards", allocated_bytes: 4_097, used_bytes: 0, disk_free_bytes: 0 },
      { disk: "C:\\", folder: "C:\\shards", allocation: "0.000004097" }],
  ])("%s", (_name, disks, storage, form) => {
    expect(storageForm(disks, storage)).toEqual(form);
  });

  // Linux mount points: a disk holds a folder when the folder is its mount point or lies below it,
  // and the deepest such mount point wins.
  const linux = [disk("/", 50), disk("/home", 80), disk("/mnt/data", 900), disk("/mnt/data2", 300)];
  it.each<[string, string | null, string, string]>([
    ["no folder: the disk with most space", null, "/mnt/data", "/mnt/data/VortanStorage"],
    ["a folder on the data disk", "/mnt/data/shards/vortan-storage", "/mnt/data", "/mnt/data/shards/vortan-storage"],
    ["a folder on the second data disk is not on the first", "/mnt/data2/vortan-storage", "/mnt/data2", "/mnt/data2/vortan-storage"],
    ["a folder under home", "/home/ann/VortanStorage/vortan-storage", "/home", "/home/ann/VortanStorage/vortan-storage"],
    ["a folder on the root disk only", "/srv/vortan-storage", "/", "/srv/vortan-storage"],
    ["the mount point itself", "/mnt/data2", "/mnt/data2", "/mnt/data2"],
  ])("over Linux disks, %s", (_name, path, diskPath, folder) => {
    const storage = path === null ? null : { path, allocated_bytes: 1e9, used_bytes: 0, disk_free_bytes: 0 };
    expect(storageForm(linux, storage)).toEqual({ disk: diskPath, folder, allocation: path === null ? "500" : "1" });
  });

  // The node proposes the folder in the home on the disk that holds it: the dialog takes its word.
  it("proposes the node's folder for the disk, in the home on a Linux root disk", () => {
    const disks = [disk("/", 900, "/home/ann/VortanStorage"), disk("/mnt/data", 100)];
    expect(storageForm(disks, null)).toEqual({ disk: "/", folder: "/home/ann/VortanStorage", allocation: "500" });
  });

  it.each<[string, string, string]>([
    ["/", "VortanStorage", "/VortanStorage"],
    ["/mnt/data", "VortanStorage", "/mnt/data/VortanStorage"],
    ["/mnt/data/", "VortanStorage", "/mnt/data/VortanStorage"],
    ["D:\\", "VortanStorage", "D:\\VortanStorage"],
    ["D:\\shards", "vortan-storage", "D:\\shards\\vortan-storage"],
  ])("joins %s and %s with one separator", (parent, name, joined) => {
    expect(joinPath(parent, name)).toBe(joined);
  });

  it("shows the folder the node keeps the shards in, and takes only full paths", () => {
    expect(shardFolder("/mnt/data/VortanStorage")).toBe("/mnt/data/VortanStorage/vortan-storage");
    // The folder set, named as the node shows it, is where its shards already are.
    const set = "D:\\VortanStorage\\vortan-storage";
    expect(shardFolder(set, set)).toBe(set);
    expect(shardFolder("d:\\vortanstorage\\vortan-storage\\", set)).toBe(set);
    expect(shardFolder("D:\\VortanStorage", set)).toBe(set);
    expect(shardFolder("D:\\Other\\vortan-storage", set)).toBe("D:\\Other\\vortan-storage\\vortan-storage");
    for (const path of ["/mnt/data", "C:\\Vortan", "d:/x", "\\\\server\\share"]) expect(isAbsolutePath(path)).toBe(true);
    for (const path of ["", "shards", "./shards", "C:shards", "~/shards"]) expect(isAbsolutePath(path)).toBe(false);
  });

  // The node refuses an allocation above the disk's free space, so the proposal never rounds up
  // past it; below 1 GB it keeps hundredths, which the field takes as typed.
  it.each<[string, number, string]>([
    ["69.6 GB free", 69.6e9, "69"],
    ["just under 70 GB free", 70e9 - 1, "69"],
    ["exactly 500 GB free", 500e9, "500"],
    ["500.6 GB free", 500.6e9, "500"],
    ["exactly 1 GB free", 1e9, "1"],
    ["0.6 GB free", 0.6e9, "0.6"],
    ["0.657 GB free", 0.657e9, "0.65"],
    ["nothing free", 0, "0"],
  ])("with no folder and %s (%i bytes), proposes %s GB", (_name, free, allocation) => {
    const form = storageForm([{ ...disk("D:\\", 0), free_bytes: free }], null);
    expect(form.allocation).toBe(allocation);
    expect(gigabytes(form.allocation)).toBeLessThanOrEqual(free);
  });

  it("has no default without disks", () => {
    expect(defaultDisk([], null)).toBeUndefined();
    expect(storageForm([], null)).toEqual({ disk: "", folder: "", allocation: "0" });
  });
});

function contract(status: HostContractRow["status"], remaining: string): HostContractRow {
  return {
    order_id: "1", slot: 0, owner: "0x", shard_bytes: 1, price: "1", first_period: 0, duration: 1, step: 1, checks: 1, started_at: 0,
    expires_at: 0, status, collateral: remaining, collateral_remaining: remaining, earned: "0", speed_reward: "0", speed_rank: null,
    speed_points: 0, miss_count: 0, withdrawable: false,
  };
}

describe("the hosting rules", () => {
  it("counts the contracts a removal puts at risk", () => {
    expect(removalConsequence([contract("ended", "5"), contract("withdrawn", "0")])).toBe(
      "No active contract keeps shards here. Hosting is switched off until you choose a new folder.",
    );
    expect(removalConsequence([contract("active", "1060000"), contract("terminated", "9")])).toBe(
      "1 active contract keep shards in this folder. Without them your node misses the next proofs: the first miss sends 30% of collateral to the data owner, the second sends all of it (1.06 USDG at risk). Hosting is switched off.",
    );
  });

  it("titles the alerts by what each is about", () => {
    const alert = (kind: ProofAlert["kind"], id: string): ProofAlert => ({
      id, kind, severity: "critical", period: 0, step: 0, owner: "", order_id: null, message: "", at: 0, deadline: null,
    });
    const cases: [ProofAlert[], string][] = [
      [[alert("proof_missed", "a")], "A proof has a problem"],
      [[alert("proof_missed", "a"), alert("proof_late_risk", "b"), alert("proof_missed", "c")], "3 proofs have problems"],
      [
        [alert("proof_missed", "a"), alert("proof_missed", "b"), alert("slashed", "c"), alert("slashed", "d"), alert("slashed", "e"), alert("storage_folder", "f")],
        "2 proofs have problems · 3 contracts were terminated · The storage folder cannot be used",
      ],
      [[alert("slashed", "c"), alert("retrieval_open", "r")], "A contract was terminated · A retrieval check is open"],
      [[alert("webrtc_missing", "w")], "New shards cannot come in"],
      [[alert("proof_late_risk", "a"), alert("webrtc_missing", "w")], "A proof has a problem · New shards cannot come in"],
    ];
    for (const [alerts, title] of cases) expect(alertTitle(alerts)).toBe(title);
  });

  it("names the contracts that switching off keeps", () => {
    const held = { ...contract("missed_once", "5"), order_id: "12", slot: 3 };
    expect(offContracts([contract("ended", "5"), held, contract("terminated", "0")])).toEqual(["order 12 slot 3"]);
  });

  it.each<[string, string | null]>([
    ["4.40", null],
    ["4.", null],
    [".5", null],
    ["1,000.5", null],
    ["", null],
    ["0", "Enter a price above zero."],
    ["1.1234567", "Enter a price above zero."],
    ["abc", "Enter a price above zero."],
  ])("price %j: %j", (text, error) => {
    expect(priceError(text)).toBe(error);
  });

  it.each<[string, number | null, string | null]>([
    ["400", null, null],
    ["", null, null],
    ["0", null, "Enter a capacity above zero."],
    ["-3", null, "Enter a capacity above zero."],
    ["abc", 1e12, "Enter a capacity above zero."],
    ["200", 150e9, "At most 150 GB, the free space of your storage folder."],
    ["150", 150e9, null],
    // The limit is told rounded down: never the very figure it refuses.
    ["1", 999.8e6, "At most 999 MB, the free space of your storage folder."],
    ["488", 487.6e9, "At most 487 GB, the free space of your storage folder."],
    ["2", 1.996e9, "At most 1.99 GB, the free space of your storage folder."],
  ])("capacity %j with %j free: %j", (text, free, error) => {
    expect(capacityError(text, free)).toBe(error);
  });

  // An offer that stands may be posted again at its capacity, though shards have come in since.
  it.each<[string, number, number, string | null]>([
    ["1", 990e6, 1e9, null],
    ["0.995", 990e6, 1e9, null],
    ["1.01", 990e6, 1e9, "At most 1.00 GB, the capacity your offer stands for now."],
    ["3", 2e9, 1e9, "At most 2.00 GB, the free space of your storage folder."],
  ])("capacity %j with %j free and %j standing: %j", (text, free, standing, error) => {
    expect(capacityError(text, free, standing)).toBe(error);
  });

  // The form opens with the offer as it stands when the node would take it again, else with the
  // room left rounded down; either way without an error of its own.
  const folder = (allocated: number, used: number) => ({ path: "D:\\s", allocated_bytes: allocated, used_bytes: used, disk_free_bytes: 2e12 });
  const offer = (capacity: number) => ({
    provider: "0xab", price: "4400000", capacity_bytes: capacity, max_duration: 1, tolerance_bps: 0, auto_match: true, posted_at: 1, used_bytes: 0,
  });
  it.each<[string, string, HostState["storage"], ReturnType<typeof offer> | null]>([
    ["a 1 GB offer holding one 200 KB shard", "1", folder(1e9, 200e3), offer(1e9)],
    ["a 0.9 GB offer", "0.9", folder(1e9, 0), offer(0.9e9)],
    ["a 488 GB offer with 312.4 GB of 800 GB held", "488", folder(800e9, 312.4e9), offer(488e9)],
    ["a 488 GB offer with 312 GB of 800 GB held", "488", folder(800e9, 312e9), offer(488e9)],
    ["an offer of odd bytes", "1.234567891", folder(2e9, 0), offer(1_234_567_891)],
    ["an offer and no storage folder", "3", null, offer(3e9)],
    ["no offer, 312.4 GB of 800 GB held", "487", folder(800e9, 312.4e9), null],
    ["no offer, 200 KB of 1 GB held", "0.99", folder(1e9, 200e3), null],
    ["no offer and no room", "", folder(1e9, 1e9), null],
  ])("prefills the capacity for %s as %j", (_name, text, storage, own) => {
    const state = { storage, offer: own } as unknown as HostState;
    expect(capacityPrefill(state)).toBe(text);
    if (text !== "") expect(capacityError(text, freeSpace(storage), own?.capacity_bytes ?? 0)).toBeNull();
  });

  // The offer stands for the folder's free storage: the allocation less what it holds. Exactly that
  // is accepted, a gigabyte more is not.
  it.each<[string, number, number, number]>([
    ["nothing stored", 400e9, 0, 400e9],
    ["one shard stored", 400e9, 1e9, 399e9],
    ["most of it stored", 400e9, 390e9, 10e9],
    ["all of it stored", 400e9, 400e9, 0],
    ["more stored than allocated", 400e9, 450e9, 0],
  ])("the room for the offer with %s", (_, allocated, used, room) => {
    const storage = { path: "/mnt/data/VortanStorage/vortan-storage", allocated_bytes: allocated, used_bytes: used, disk_free_bytes: 1e9 };
    expect(freeSpace(storage)).toBe(room);
    expect(capacityError(String(room / 1e9), freeSpace(storage))).toBe(room > 0 ? null : "Enter a capacity above zero.");
    expect(capacityError(String(room / 1e9 + 1), freeSpace(storage))).toBe(`At most ${formatBytes(room)}, the free space of your storage folder.`);
  });

  it("picks the duration choice nearest to an offer's, the shorter on a tie", () => {
    const choices = durationChoices(300, false);
    expect(nearestChoice(choices, 26_000)).toBe(25_920);
    expect(nearestChoice(choices, (25_920 + 51_840) / 2)).toBe(25_920);
    expect(nearestChoice(choices, 1_000_000)).toBe(105_120);
  });

  it("prefills again only when the offer or the folder changed", () => {
    const base = { storage: { path: "D:\\s", allocated_bytes: 5, used_bytes: 0, disk_free_bytes: 9 }, offer: null } as unknown as HostState;
    expect(prefillKey(base)).toBe("none:D:\\s:5");
    expect(prefillKey({ ...base, storage: null })).toBe("none::0");
    expect(prefillKey({ ...base, offer: { provider: "0xab", posted_at: 7, capacity_bytes: 3 } } as unknown as HostState)).toBe("0xab:7:3:D:\\s:5");
  });
});
