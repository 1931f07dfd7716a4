import "./kit.css";
import { useLayoutEffect, useRef } from "preact/hooks";
import { kitTexts } from "../texts";
import { Icon } from "./Icon";
import { toastStore, type ToastKind } from "./toasts";

const icons: Record<ToastKind, string> = { ok: "check", error: "alert", info: "info" };

// While a modal dialog is open the stack is raised into the top layer, above the dialog and its
// backdrop, so that a failure of the dialog's own action is seen; raised again at every change so
// that it stays above a dialog opened after it.
function useAboveDialogs(stack: { current: HTMLDivElement | null }, count: number) {
  useLayoutEffect(() => {
    const element = stack.current;
    if (!element || typeof element.showPopover !== "function") return;
    const raised = element.hasAttribute("popover");
    if (raised && element.matches(":popover-open")) element.hidePopover();
    if (count > 0 && document.querySelector("dialog[open]") !== null) {
      if (!raised) element.setAttribute("popover", "manual");
      element.showPopover();
    } else if (raised) {
      element.removeAttribute("popover");
    }
  });
}

// The page's toasts, oldest first: floating at the bottom right, or docked in the sidebar.
export function ToastStack({ docked = false }: { docked?: boolean }) {
  const stack = useRef<HTMLDivElement>(null);
  useAboveDialogs(stack, toastStore.toasts.value.length);
  return (
    <div ref={stack} class={docked ? "stack docked" : "stack"} aria-live="polite" aria-atomic="false" data-testid="toasts">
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
