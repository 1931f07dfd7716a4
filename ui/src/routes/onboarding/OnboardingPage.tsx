// The set-up in three steps: a wallet (created or imported; for a MetaMask wallet, the files
// phrase), the backup of the words the node generated, and the end of set-up.
import "./onboarding.css";
import { useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { shorten } from "../../lib/format";
import { hostStore } from "../../lib/host";
import { Alert, Button, Icon, Logo, TextField, runBusy, type IconName } from "../../lib/kit";
import { appState } from "../../lib/node/app-state";
import { withToast } from "../../lib/node/feedback";
import {
  OnboardingClient,
  STEPS,
  StartOverDialog,
  onboardingState as state,
  passwordLongEnough,
  passwordPairReady,
  type OnboardingStep,
} from "../../lib/onboarding";
import { NewPasswordField, RepeatPasswordField } from "../../lib/onboarding/PasswordFields";
import { texts } from "../../lib/texts";
import { navigate } from "../navigation";
import { useScreenTitle } from "../title";

const t = texts.onboarding;
const STEP_ICONS: Record<OnboardingStep, IconName> = { wallet: "wallet", backup: "shield", done: "check" };

type Choice = "create" | "import" | null;

// The page's inputs and flags; they live while the page is shown.
function usePageState() {
  return {
    choice: useSignal<Choice>(null),
    password: useSignal(""),
    repeat: useSignal(""),
    secret: useSignal(""),
    busy: useSignal(false),
    restoreFiles: useSignal(false),
    saved: useSignal(false),
    quizShown: useSignal(false),
    answers: [useSignal(""), useSignal(""), useSignal("")] as const,
    quizError: useSignal<string | null>(null),
    startOverOpen: useSignal(false),
  };
}

type PageState = ReturnType<typeof usePageState>;

// Runs one action at a time. A failure was already shown as an error toast by withToast, and
// the inputs keep what was typed.
async function run(page: PageState, action: () => Promise<void>): Promise<void> {
  if (!page.busy.value) await runBusy(page.busy, action);
}

function clearInputs(page: PageState): void {
  page.password.value = "";
  page.repeat.value = "";
  page.secret.value = "";
}

function PasswordPair({ page }: { page: PageState }) {
  return (
    <div class="two">
      <NewPasswordField value={page.password} testid="password" />
      <RepeatPasswordField value={page.repeat} password={page.password.value} testid="password2" />
    </div>
  );
}

interface SecretFormProps {
  page: PageState;
  label: string;
  placeholder: string;
  testid: string;
}

// The secret and the password alone, for an import or a restore.
function SecretFields({ page, label, placeholder, testid }: SecretFormProps) {
  return (
    <>
      <TextField label={label} placeholder={placeholder} autocomplete="off" spellcheck={false} value={page.secret} data-testid={testid} />
      <NewPasswordField value={page.password} testid="password" />
    </>
  );
}

interface ActionButtonProps {
  page: PageState;
  ready: boolean;
  testid: string;
  onClick: () => void;
  children: ComponentChildren;
}

// A button that starts a command: busy while any of the page's commands runs.
function ActionButton({ page, ready, testid, onClick, children }: ActionButtonProps) {
  return (
    <Button variant="primary" busy={page.busy.value} disabled={!ready} data-testid={testid} onClick={onClick}>
      {children}
    </Button>
  );
}

const secretReady = (page: PageState) => page.secret.value.trim() !== "" && passwordLongEnough(page.password.value);

function StepRail() {
  const current = STEPS.indexOf(state.step.value);
  return (
    <aside class="rail">
      <Logo size={30} tone="light" sub={texts.app.sub} />
      <div class="intro">
        <h2>{t.title}</h2>
        <p>{t.intro}</p>
      </div>
      <ol class="steps" aria-label={t.title}>
        {STEPS.map((step, index) => {
          const done = index < current;
          const isCurrent = index === current;
          const classes = [done ? "done" : "", isCurrent ? "current" : ""].filter(Boolean).join(" ");
          return (
            <li key={step}>
              <button
                type="button"
                class={classes || undefined}
                aria-current={isCurrent ? "step" : undefined}
                disabled={!state.canEnter(step)}
                data-testid={`step-${step}`}
                onClick={() => state.go(step)}
              >
                <span class="bullet">
                  <Icon name={done ? "check" : STEP_ICONS[step]} size={14} />
                </span>
                {t.steps[step]}
              </button>
            </li>
          );
        })}
      </ol>
    </aside>
  );
}

function WalletChoice({ page }: { page: PageState }) {
  const cards: { value: Exclude<Choice, null>; icon: IconName; title: string; text: string }[] = [
    { value: "create", icon: "plus", title: t.create, text: t.createDesc },
    { value: "import", icon: "key", title: t.import, text: t.importDesc },
  ];
  const create = () =>
    run(page, async () => {
      const fresh = await withToast(() => OnboardingClient.createWallet(page.password.value));
      clearInputs(page);
      state.created(fresh.address, "in_node", fresh.recovery_phrase, fresh.confirm_indices);
    });
  const importWallet = () =>
    run(page, async () => {
      const view = await withToast(() => OnboardingClient.importWallet(page.secret.value, page.password.value));
      clearInputs(page);
      state.imported(view.address, "in_node");
    });
  return (
    <>
      <div class="choices" role="radiogroup" aria-label={t.walletTitle}>
        {cards.map((card) => {
          const on = page.choice.value === card.value;
          return (
            <button
              type="button"
              role="radio"
              aria-checked={on ? "true" : "false"}
              class={on ? "choice on" : "choice"}
              data-testid={`choose-${card.value}`}
              key={card.value}
              onClick={() => (page.choice.value = card.value)}
            >
              <Icon name={card.icon} size={20} />
              <span class="ct">{card.title}</span>
              <span class="cd">{card.text}</span>
            </button>
          );
        })}
      </div>
      {page.choice.value === "create" ? (
        <div class="form">
          <PasswordPair page={page} />
          <div class="nav">
            <ActionButton page={page} ready={passwordPairReady(page.password.value, page.repeat.value)} testid="create-wallet" onClick={create}>
              {t.createBtn}
            </ActionButton>
          </div>
        </div>
      ) : page.choice.value === "import" ? (
        <div class="form">
          <SecretFields page={page} label={t.secretInput} placeholder={t.secretPlaceholder} testid="import-secret" />
          <div class="nav">
            <ActionButton page={page} ready={secretReady(page)} testid="import-wallet" onClick={importWallet}>
              {t.importBtn}
            </ActionButton>
          </div>
        </div>
      ) : null}
    </>
  );
}

function FilesPhrase({ page, address }: { page: PageState; address: string }) {
  const restore = page.restoreFiles.value;
  const createFiles = () =>
    run(page, async () => {
      const fresh = await withToast(() => OnboardingClient.createFilesKey(page.password.value));
      clearInputs(page);
      state.created(address, "metamask", fresh.recovery_phrase, fresh.confirm_indices);
    });
  const restoreFiles = () =>
    run(page, async () => {
      await withToast(() => OnboardingClient.importFilesKey(page.secret.value, page.password.value));
      clearInputs(page);
      state.imported(address, "metamask");
    });
  return (
    <>
      <Alert tone="ok" title={t.mmConnected(shorten(address))} testid="wallet-ready" />
      <div class="form">
        {restore ? (
          <SecretFields page={page} label={t.filesPhrase} placeholder={t.filesPlaceholder} testid="files-phrase" />
        ) : (
          <PasswordPair page={page} />
        )}
        <div class="nav split">
          <button type="button" class="link" data-testid="toggle-restore-files" onClick={() => (page.restoreFiles.value = !restore)}>
            {restore ? t.filesNew : t.filesRestore}
          </button>
          {restore ? (
            <ActionButton page={page} ready={secretReady(page)} testid="restore-files" onClick={restoreFiles}>
              {t.filesRestoreBtn}
            </ActionButton>
          ) : (
            <ActionButton page={page} ready={passwordPairReady(page.password.value, page.repeat.value)} testid="create-files-key" onClick={createFiles}>
              {t.filesBtn}
            </ActionButton>
          )}
        </div>
      </div>
    </>
  );
}

function WalletStep({ page }: { page: PageState }) {
  const address = state.address.value;
  const filesNeeded = state.walletKind.value === "metamask" && address !== null && !state.backedUp.value && !state.pending.value;
  return (
    <>
      <h1>{filesNeeded ? t.filesTitle : t.walletTitle}</h1>
      <p class="lead">{filesNeeded ? t.filesBody : t.walletIntro}</p>
      {filesNeeded ? (
        <FilesPhrase page={page} address={address} />
      ) : address !== null ? (
        <>
          <Alert tone="ok" title={t.connected(shorten(address))} testid="wallet-ready" />
          <div class="nav">
            <Button variant="primary" data-testid="next" onClick={() => state.go(state.pending.value ? "backup" : "done")}>
              {t.next}
            </Button>
          </div>
        </>
      ) : (
        <WalletChoice page={page} />
      )}
    </>
  );
}

function PhraseWords({ page, phrase }: { page: PageState; phrase: string[] }) {
  return (
    <>
      <h1>{t.backupTitle}</h1>
      <p class="lead">{state.walletKind.value === "metamask" ? t.backupBodyMetamask : t.backupBody}</p>
      <ol class="phrase" data-testid="recovery-phrase">
        {phrase.map((word, index) => (
          <li key={index}>
            <span class="n">{index + 1}</span>
            <span class="w">{word}</span>
          </li>
        ))}
      </ol>
      <p class="warn">
        <Icon name="alert" size={16} />
        {t.backupWarn}
      </p>
      <label class="check">
        <input
          type="checkbox"
          checked={page.saved.value}
          data-testid="phrase-saved"
          onChange={(event) => (page.saved.value = event.currentTarget.checked)}
        />
        {t.phraseSaved}
      </label>
      <div class="nav">
        <Button variant="primary" disabled={!page.saved.value} data-testid="next" onClick={() => (page.quizShown.value = true)}>
          {t.next}
        </Button>
      </div>
    </>
  );
}

// The asked positions whose answer is not the word shown, while the words are still held here
// (after a reload only the node knows them, and the message cannot name one).
function wrongPositions(phrase: string[] | null, positions: number[], answers: string[]): number[] {
  if (phrase === null) return [];
  return positions.filter((position, i) => (answers[i] ?? "").trim().toLowerCase() !== phrase[position - 1]);
}

function Quiz({ page }: { page: PageState }) {
  const indices = state.confirmIndices.value ?? [];
  const held = state.phrase.value !== null;
  const blank = page.answers.some((answer) => answer.value.trim() === "");
  const submit = (event: Event) => {
    event.preventDefault();
    if (blank) return;
    void run(page, async () => {
      const ok = await withToast(() => OnboardingClient.confirmBackup(page.answers.map((answer) => answer.value)));
      if (!ok) {
        const wrong = wrongPositions(state.phrase.value, indices, page.answers.map((answer) => answer.value));
        page.quizError.value = wrong.length > 0 ? t.quizWrongWords(wrong) : t.quizWrong;
        return;
      }
      page.quizError.value = null;
      state.confirmed();
    });
  };
  return (
    <>
      <h1>{t.quizTitle}</h1>
      <p class="lead">{held ? t.quizBody : t.quizResume}</p>
      <form class="form" onSubmit={submit}>
        <div class="three" data-testid="backup-quiz">
          {indices.map((position, i) => (
            <TextField
              key={i}
              label={t.word(position)}
              autocomplete="off"
              spellcheck={false}
              autocapitalize="off"
              value={page.answers[i]}
              data-testid={`confirm-word-${i}`}
            />
          ))}
        </div>
        {page.quizError.value ? <Alert tone="danger" title={page.quizError.value} testid="quiz-error" /> : null}
        <div class="nav split">
          {held ? (
            <Button variant="ghost" data-testid="show-again" onClick={() => (page.quizShown.value = false)}>
              {t.showAgain}
            </Button>
          ) : (
            <button type="button" class="link" data-testid="lost-words" onClick={() => (page.startOverOpen.value = true)}>
              {state.walletKind.value === "metamask" ? t.lostWordsMetamask : t.lostWords}
            </button>
          )}
          <Button variant="primary" type="submit" busy={page.busy.value} disabled={blank} data-testid="confirm-backup">
            {t.confirmBtn}
          </Button>
        </div>
      </form>
    </>
  );
}

function DoneStep({ page }: { page: PageState }) {
  const metamask = state.walletKind.value === "metamask";
  const source = state.source.value;
  const finish = () =>
    run(page, async () => {
      const status = await withToast(() => OnboardingClient.finish());
      appState.status.value = status;
      hostStore.load().catch(() => undefined);
      state.reset();
      await navigate("/rent", { replace: true });
    });
  return (
    <>
      <h1>{t.doneTitle}</h1>
      <p class="lead">{metamask ? t.doneBodyMetamask : t.doneBody}</p>
      <ul class="summary">
        <li>
          <Icon name="wallet" size={16} />
          <span>
            {t.summaryWallet}: <strong>{shorten(state.address.value)}</strong> ({metamask ? texts.wallet.metamask : texts.wallet.inNode})
          </span>
        </li>
        <li>
          <Icon name="shield" size={16} />
          <span>{source === "created" ? t.summaryCreated : source === "imported" ? t.summaryImported : t.summaryConfirmed}</span>
        </li>
      </ul>
      <div class="nav start">
        <Button variant="primary" busy={page.busy.value} data-testid="finish-onboarding" onClick={finish}>
          {t.finish}
        </Button>
      </div>
    </>
  );
}

export function Page() {
  const page = usePageState();
  const phrase = state.phrase.value;
  const firstPhrase = useRef(true);

  // Before the first paint, so that a resumed set-up never shows the wallet step first.
  useScreenTitle(t.title);
  useLayoutEffect(() => {
    const status = appState.status.value;
    if (state.address.value === null && status) state.resume(status);
    page.quizShown.value = state.phrase.value === null;
  }, []);

  // New words (a start-over) bring the backup view back to its beginning.
  useEffect(() => {
    if (firstPhrase.current) {
      firstPhrase.current = false;
      return;
    }
    if (phrase === null) return;
    page.saved.value = false;
    page.quizShown.value = false;
    for (const answer of page.answers) answer.value = "";
    page.quizError.value = null;
  }, [phrase]);

  const step = state.step.value;
  const address = state.address.value;
  const kind = state.walletKind.value;
  return (
    <div class="onboarding">
      <StepRail />
      <section class="content" data-testid={`onboarding-${step}`}>
        {step === "wallet" ? (
          <WalletStep page={page} />
        ) : step === "backup" ? (
          phrase !== null && !page.quizShown.value ? (
            <PhraseWords page={page} phrase={phrase} />
          ) : (
            <Quiz page={page} />
          )
        ) : (
          <DoneStep page={page} />
        )}
      </section>
      {address !== null && kind !== null ? <StartOverDialog kind={kind} address={address} open={page.startOverOpen} /> : null}
    </div>
  );
}
