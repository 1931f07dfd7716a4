import "./kit.css";
import { kitTexts } from "../texts";
import { Icon } from "./Icon";
import { toastStore, type ToastKind } from "./toasts";

const icons: Record<ToastKind, string> = { ok: "check", error: "alert", info: "info" };

// The page's toasts, oldest first: floating at the bottom right, or docked in the sidebar.
export function ToastStack({ docked = false }: { docked?: boolean }) {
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
