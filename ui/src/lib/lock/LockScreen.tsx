// Shown alone while the node reports a stored wallet with a lock: the password unlocks it, the
// wallet's own secret sets a new password, and during an unfinished set-up the start-over dialog
// replaces words that were lost.
import "./lock.css";
import { useSignal } from "@preact/signals";
import { toastStore } from "../kit/toasts";
import { formatDateTime } from "../format";
import { Button, Logo, TextField } from "../kit";
import { appState } from "../node/app-state";
import { errorMessage, isApiError } from "../node/errors";
import { NewPasswordField, RepeatPasswordField } from "../onboarding/PasswordFields";
import { passwordLongEnough } from "../onboarding/secrets";
import { StartOverDialog } from "../onboarding/StartOverDialog";
import { texts } from "../texts";
import { UnlockClient } from "./client";

const t = texts.unlock;

export function LockScreen() {
  const mode = useSignal<"password" | "restore">("password");
  const password = useSignal("");
  const unlockError = useSignal<string | null>(null);
  const secret = useSignal("");
  const newPassword = useSignal("");
  const newPassword2 = useSignal("");
  const restoreError = useSignal<string | null>(null);
  const busy = useSignal(false);
  const startOverOpen = useSignal(false);

  const status = appState.status.value;
  const wallet = status?.wallet ?? null;
  const metamask = wallet?.kind === "metamask";
  const quizPending = status !== null && !status.onboarded && status.backup.confirm_indices !== null;

  const unlock = async (event: Event) => {
    event.preventDefault();
    busy.value = true;
    unlockError.value = null;
    try {
      await UnlockClient.unlock(password.value);
      password.value = "";
      await appState.refreshStatus();
    } catch (failure) {
      unlockError.value = isApiError(failure) && failure.code === "WALLET_LOCKED" ? t.wrong : errorMessage(failure);
    } finally {
      busy.value = false;
    }
  };

  const restore = async (event: Event) => {
    event.preventDefault();
    if (!wallet) return;
    busy.value = true;
    restoreError.value = null;
    try {
      await UnlockClient.restore(wallet.kind, secret.value, newPassword.value);
      secret.value = "";
      newPassword.value = "";
      newPassword2.value = "";
      toastStore.ok(t.restored);
      await appState.refreshStatus();
    } catch (failure) {
      restoreError.value = errorMessage(failure);
    } finally {
      busy.value = false;
    }
  };

  const restoreReady =
    secret.value.trim() !== "" && passwordLongEnough(newPassword.value) && newPassword.value === newPassword2.value;

  return (
    <div class="lock" data-testid="lock-screen">
      <section class="card" aria-labelledby="lock-title">
        <Logo size={34} wordmark={false} />
        {mode.value === "password" ? (
          <>
            <h1 id="lock-title">{t.title}</h1>
            <p class="intro">{metamask ? t.introMetamask : t.intro}</p>
            {status?.hosting_paused ? (
              <p class="intro paused" role="status" data-testid="lock-proofs-due">
                {status.hosting_paused}{" "}
                {status.missed_check_at === null || status.missed_check_at === undefined
                  ? t.proofsDue
                  : t.missedWhileLocked(formatDateTime(status.missed_check_at))}
              </p>
            ) : null}
            <form class="form" onSubmit={unlock}>
              <TextField
                label={t.password}
                type="password"
                autocomplete="current-password"
                value={password}
                error={unlockError.value}
                data-testid="unlock-password"
              />
              <Button variant="primary" type="submit" icon="lock" busy={busy.value} disabled={password.value === ""} data-testid="unlock">
                {t.unlock}
              </Button>
            </form>
            <div class="links">
              <button type="button" class="link" data-testid="forgot-password" onClick={() => (mode.value = "restore")}>
                {t.forgot}
              </button>
            </div>
          </>
        ) : (
          <>
            <h1 id="lock-title">{t.restoreTitle}</h1>
            <p class="intro">{metamask ? t.restoreBodyMetamask : t.restoreBody}</p>
            <form class="form" onSubmit={restore}>
              <TextField
                label={metamask ? t.filesPhrase : t.secret}
                placeholder={t.secretPlaceholder}
                autocomplete="off"
                spellcheck={false}
                value={secret}
                error={restoreError.value}
                data-testid="restore-secret"
              />
              <NewPasswordField value={newPassword} label={t.newPassword} testid="restore-password" />
              <RepeatPasswordField value={newPassword2} password={newPassword.value} label={t.newPassword2} testid="restore-password2" />
              <Button variant="primary" type="submit" busy={busy.value} disabled={!restoreReady} data-testid="restore">
                {t.restore}
              </Button>
            </form>
            <div class="links">
              <button type="button" class="link" data-testid="back-to-password" onClick={() => (mode.value = "password")}>
                {t.backToPassword}
              </button>
              {quizPending ? (
                <button type="button" class="link" data-testid="lost-words-too" onClick={() => (startOverOpen.value = true)}>
                  {metamask ? t.lostWordsTooMetamask : t.lostWordsToo}
                </button>
              ) : null}
            </div>
          </>
        )}
      </section>
      {wallet && quizPending ? <StartOverDialog kind={wallet.kind} address={wallet.address} open={startOverOpen} /> : null}
    </div>
  );
}
