// The way out for a user who lost the words of an unconfirmed set-up: new words under a new
// password, replacing the in-node wallet or, for a MetaMask wallet, the files phrase.
import "./start-over.css";
import { useSignal, type Signal } from "@preact/signals";
import { shorten } from "../format";
import { Alert, Button, Dialog, runBusy } from "../kit";
import { appState } from "../node/app-state";
import { withToast } from "../node/feedback";
import type { WalletKind } from "../node/views";
import { texts } from "../texts";
import { OnboardingClient } from "./client";
import { NewPasswordField, RepeatPasswordField } from "./PasswordFields";
import { passwordPairReady } from "./secrets";
import { onboardingState } from "./state";

const t = texts.onboarding;

export interface StartOverDialogProps {
  kind: WalletKind;
  address: string;
  open: Signal<boolean>;
}

export function StartOverDialog({ kind, address, open }: StartOverDialogProps) {
  const password = useSignal("");
  const repeat = useSignal("");
  const busy = useSignal(false);
  const metamask = kind === "metamask";

  // A failure is shown as an error toast; the dialog keeps its fields.
  const confirm = () =>
    runBusy(busy, () =>
      withToast(async () => {
        if (metamask) {
          const fresh = await OnboardingClient.createFilesKey(password.value, true);
          onboardingState.created(address, "metamask", fresh.recovery_phrase, fresh.confirm_indices);
        } else {
          const fresh = await OnboardingClient.createWallet(password.value, true);
          onboardingState.created(fresh.address, "in_node", fresh.recovery_phrase, fresh.confirm_indices);
        }
        password.value = "";
        repeat.value = "";
        open.value = false;
        await appState.refreshStatus();
      }),
    );

  return (
    <Dialog
      open={open}
      title={metamask ? t.startOverFilesTitle : t.startOverTitle}
      width={500}
      testid="start-over-dialog"
      footer={
        <>
          <Button variant="ghost" onClick={() => (open.value = false)}>
            {texts.common.cancel}
          </Button>
          <Button
            variant="danger"
            busy={busy.value}
            disabled={!passwordPairReady(password.value, repeat.value)}
            data-testid="start-over-confirm"
            onClick={confirm}
          >
            {metamask ? t.startOverFilesBtn : t.startOverBtn}
          </Button>
        </>
      }
    >
      <div class="start-over">
        <Alert tone="danger" title={metamask ? t.startOverFilesWarn : t.startOverWarn(shorten(address))} testid="start-over-warning" />
        <NewPasswordField value={password} testid="start-over-password" />
        <RepeatPasswordField value={repeat} password={password.value} testid="start-over-password2" />
      </div>
    </Dialog>
  );
}
