import "./kit.css";
import { kitTexts } from "../texts";
import { Icon } from "./Icon";
import { openDialogs } from "./layers";
import { toastStore, type ToastKind } from "./toasts";

const icons: Record<ToastKind, string> = { ok: "check", error: "alert", info: "info" };

// The page's toasts, oldest first: floating at the bottom right, or docked in the sidebar. While a
// modal dialog is open they show in the topmost one instead (`inDialog`), above its backdrop, and
// the page's own stack shows nothing.
export function ToastStack({ docked = false, inDialog = false }: { docked?: boolean; inDialog?: boolean }) {
  if (!inDialog && openDialogs.value.length > 0) return null;
  return (
    <div class={docked ? "stack docked" : "stack"} aria-live="polite" aria-atomic="false" data-testid="toasts">
      {toastStore.toasts.value.map((toast) => (
        <div class={`toast ${toast.kind}`} role={toast.kind === "error" ? "alert" : "status"} data-testid={`toast-${toast.kind}`} key={toast.id}>
          <Icon name={icons[toast.kind]} size={16} />
          <p class="msg">{toast.message}</p>
          <button type="button" class="x" aria-label={kitTexts.dismiss} onClick={() => toastStore.dismiss(toast.id)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
