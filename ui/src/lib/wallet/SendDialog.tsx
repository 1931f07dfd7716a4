// Sends USDG or ETH out of the wallet: the form, the node's fee estimate, a confirmation that says
// what will happen, then the transfer.
import { useSignal, type Signal } from "@preact/signals";
import { formatEth, shorten } from "../format";
import { Button, ConfirmDialog, Dialog, SegmentedControl, TextField, toastStore } from "../kit";
import { errorMessage } from "../node/errors";
import { texts } from "../texts";
import { formatExactToken, heldAmount, isAddress, sendAmount, type Token } from "./send";
import { WalletClient, walletStore, type SendRecord } from "./store";

const t = texts.wallet;
const TOKENS: { value: Token; label: string }[] = [
  { value: "USDG", label: "USDG" },
  { value: "ETH", label: "ETH" },
];
const FEE_FRACTION_DIGITS = 8;

export function SendDialog({ open }: { open: Signal<boolean> }) {
  const token = useSignal<Token>("USDG");
  const to = useSignal("");
  const amountText = useSignal("");
  const attempted = useSignal(false);
  const confirmOpen = useSignal(false);
  const gas = useSignal("0");

  const amount = sendAmount(token.value, amountText.value);
  const held = heldAmount(token.value, walletStore.info.value);
  const aboveBalance = amount !== null && held !== null && amount > held;
  const amountLabel = amount !== null && amount > 0n ? formatExactToken(token.value, amount) : "";
  const addressMessage = attempted.value && !isAddress(to.value) ? t.invalidAddress : null;
  const amountMessage =
    attempted.value && (amount === null || amount <= 0n) ? t.invalidAmount : aboveBalance ? t.aboveBalance : null;

  const record = (): SendRecord | null => {
    const value = sendAmount(token.value, amountText.value);
    if (value === null || value <= 0n || !isAddress(to.value)) return null;
    return { token: token.value, to: to.value.trim(), amount: value.toString() };
  };

  const review = async () => {
    attempted.value = true;
    const send = record();
    // More than the wallet holds goes no further; a balance that falls after Review is the node's
    // to refuse.
    if (!send || aboveBalance) return;
    try {
      gas.value = (await WalletClient.estimate(send)).gas;
      confirmOpen.value = true;
    } catch {
      // Without an estimate the form stays as it is.
    }
  };

  const confirm = async () => {
    const send = record();
    if (!send) return;
    const label = amountLabel;
    const form = { token: token.value, to: to.value, amount: amountText.value };
    try {
      await WalletClient.send(send);
    } catch (failure) {
      // The refusal speaks of this form as it was sent: it goes once the form is changed, or
      // emptied by a later send that went.
      toastStore.errorWhile(
        errorMessage(failure),
        () => token.value === form.token && to.value === form.to && amountText.value === form.amount,
      );
      throw failure;
    }
    toastStore.ok(t.sent(label));
    open.value = false;
    to.value = "";
    amountText.value = "";
    attempted.value = false;
    await walletStore.load().catch(() => undefined);
  };

  return (
    <>
      <Dialog
        open={open}
        title={t.sendTitle}
        width={440}
        testid="send-dialog"
        footer={
          <>
            <Button variant="ghost" onClick={() => (open.value = false)}>
              {texts.common.cancel}
            </Button>
            <Button variant="primary" icon="send" data-testid="send-review" onClick={review}>
              {t.review}
            </Button>
          </>
        }
      >
        <div class="send-form">
          <div class="row">
            <span class="lbl">{t.token}</span>
            <SegmentedControl label={t.token} value={token} options={TOKENS} />
          </div>
          <TextField
            label={t.to}
            placeholder="0x…"
            autocomplete="off"
            spellcheck={false}
            value={to}
            error={addressMessage}
            data-testid="send-to"
          />
          <TextField
            label={t.amount}
            suffix={token.value}
            inputMode="decimal"
            value={amountText}
            error={amountMessage}
            hint={held !== null ? t.balance(formatExactToken(token.value, held)) : undefined}
            data-testid="send-amount"
          />
          {held !== null ? (
            <Button
              variant="ghost"
              data-testid="send-max"
              onClick={() => (amountText.value = formatExactToken(token.value, held, { unit: false }))}
            >
              {t.max}
            </Button>
          ) : null}
        </div>
      </Dialog>
      <ConfirmDialog
        open={confirmOpen}
        tone="primary"
        title={t.confirmTitle}
        confirmLabel={t.send}
        consequence={t.confirmConsequence(amountLabel, shorten(to.value.trim()), formatEth(gas.value, { maxFraction: FEE_FRACTION_DIGITS }))}
        onconfirm={confirm}
      />
    </>
  );
}
