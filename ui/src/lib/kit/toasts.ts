// The page's one list of toast notifications, shared by every screen: at most two are held, ok and
// info toasts go by themselves after a while, errors stay until dismissed, their cause gone
// (errorWhile) or the next success shown, which tells that what failed has since worked.
import { effect, signal } from "@preact/signals";

export type ToastKind = "ok" | "info" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const TOAST_TIMES_MS: Record<ToastKind, number> = { ok: 2_500, info: 4_000, error: 0 };
const MAX_TOASTS = 2;

export class ToastStore {
  readonly toasts = signal<Toast[]>([]);
  private lastId = 0;

  push(kind: ToastKind, message: string, displayMs = TOAST_TIMES_MS[kind]): number {
    const toast: Toast = { id: ++this.lastId, kind, message };
    const earlier = kind === "ok" ? this.toasts.value.filter((entry) => entry.kind !== "error") : this.toasts.value;
    const held = [...earlier, toast];
    while (held.length > MAX_TOASTS) {
      // Errors outlive the limit while anything else can go; the newest toast always stays.
      const index = held.findIndex((entry, at) => entry.kind !== "error" && at < held.length - 1);
      held.splice(index >= 0 ? index : 0, 1);
    }
    this.toasts.value = held;
    if (displayMs > 0) setTimeout(() => this.dismiss(toast.id), displayMs);
    return toast.id;
  }

  ok(message: string): number {
    return this.push("ok", message);
  }

  info(message: string): number {
    return this.push("info", message);
  }

  error(message: string): number {
    return this.push("error", message);
  }

  // An error that goes by itself once what it says no longer holds: `holds` reads the signals it
  // depends on and is asked again whenever one of them changes, until the toast has gone.
  errorWhile(message: string, holds: () => boolean): number {
    const id = this.error(message);
    let stop: (() => void) | undefined;
    let ended = false;
    stop = effect(() => {
      if (ended) return;
      if (this.toasts.value.some((toast) => toast.id === id) && holds()) return;
      ended = true;
      this.dismiss(id);
      queueMicrotask(() => stop?.());
    });
    return id;
  }

  dismiss(id: number): void {
    if (this.toasts.value.some((toast) => toast.id === id)) {
      this.toasts.value = this.toasts.value.filter((toast) => toast.id !== id);
    }
  }

  clear(): void {
    this.toasts.value = [];
  }
}

export const toastStore = new ToastStore();
