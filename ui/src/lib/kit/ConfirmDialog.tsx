import "./kit.css";
import { useSignal, type Signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { kitTexts } from "../texts";
import { Button } from "./Button";
import { runBusy } from "./busy";
import { Dialog } from "./Dialog";
import { Icon } from "./Icon";

export interface ConfirmDialogProps {
  open: Signal<boolean>;
  title: string;
  consequence: string;
  confirmLabel: string;
  onconfirm: () => Promise<unknown>;
  tone?: "danger" | "primary";
  children?: ComponentChildren;
}

// Asks before an action and says what it will do. A failed action leaves the dialog open: the
// action reports its own failure.
export function ConfirmDialog({ open, title, consequence, confirmLabel, onconfirm, tone = "danger", children }: ConfirmDialogProps) {
  const busy = useSignal(false);
  const confirm = async () => {
    if (await runBusy(busy, onconfirm)) open.value = false;
  };
  return (
    <Dialog
      open={open}
      title={title}
      width={440}
      testid="confirm-dialog"
      footer={
        <>
          <Button variant="ghost" disabled={busy.value} onClick={() => (open.value = false)}>
            {kitTexts.cancel}
          </Button>
          <Button variant={tone === "danger" ? "danger" : "primary"} busy={busy.value} data-testid="confirm-action" onClick={confirm}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      <div class={`consequence ${tone}`} data-testid="confirm-consequence">
        <Icon name={tone === "danger" ? "alert" : "info"} size={18} />
        <p>{consequence}</p>
      </div>
      {children}
    </Dialog>
  );
}
