import { signal } from "@preact/signals";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ToastStore, type ToastKind } from "../../src/lib/kit/toasts";

afterEach(() => {
  vi.useRealTimers();
});

const held = (store: ToastStore) => store.toasts.value.map((toast) => `${toast.kind}${toast.id}`);

describe("the toast store", () => {
  it.each<[string, ToastKind[], string[]]>([
    ["three ok toasts keep the last two", ["ok", "ok", "ok"], ["ok2", "ok3"]],
    ["an error goes with the success after it", ["error", "ok"], ["ok2"]],
    ["an error outlives an info toast", ["error", "info", "info"], ["error1", "info3"]],
    ["three errors keep the last two", ["error", "error", "error"], ["error2", "error3"]],
    ["an info before an error goes first", ["info", "error", "error"], ["error2", "error3"]],
  ])("%s", (_name, kinds, expected) => {
    const store = new ToastStore();
    for (const kind of kinds) store.push(kind, kind);
    expect(held(store)).toEqual(expected);
  });

  it("lets ok toasts go after 2.5 s and info toasts after 4 s; errors stay until dismissed", () => {
    vi.useFakeTimers();
    const store = new ToastStore();
    store.ok("saved");
    store.info("note");
    vi.advanceTimersByTime(2_499);
    expect(held(store)).toEqual(["ok1", "info2"]);
    vi.advanceTimersByTime(1);
    expect(held(store)).toEqual(["info2"]);
    vi.advanceTimersByTime(1_500);
    expect(held(store)).toEqual([]);
    const error = store.error("failed");
    vi.advanceTimersByTime(60_000);
    expect(held(store)).toEqual(["error3"]);
    store.dismiss(error);
    store.dismiss(error);
    expect(held(store)).toEqual([]);
  });

  it("lets an error go by itself once what it says no longer holds", () => {
    const store = new ToastStore();
    const off = signal(true);
    const kept = signal(true);
    store.errorWhile("Hosting is off.", () => off.value);
    const dismissed = store.errorWhile("Kept.", () => kept.value);
    store.dismiss(dismissed);
    store.error("other");
    expect(held(store)).toEqual(["error1", "error3"]);
    kept.value = false;
    expect(held(store)).toEqual(["error1", "error3"]);
    off.value = false;
    expect(held(store)).toEqual(["error3"]);
    off.value = true;
    expect(held(store)).toEqual(["error3"]);
  });
});
