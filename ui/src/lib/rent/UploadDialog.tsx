// A new storage order: the shell's picker chooses a file or folder, the node inspects it, the
// terms are set and quoted, and the upload is queued. Each opening starts again with the picker,
// with the duration chosen last and the wallet's USDG balance, which the order's total must fit.
import { signal, useSignal, type Signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { formatUsdg, toAmount } from "../format";
import { Alert, Button, Dialog } from "../kit";
import { toastStore } from "../kit/toasts";
import { appState } from "../node/app-state";
import { errorMessage } from "../node/errors";
import type { OrderQuote, UploadInspection } from "../node/views";
import { texts } from "../texts";
import { walletStore } from "../wallet/store";
import { RentClient } from "./client";
import { OrderTerms, type QuotedTerms } from "./OrderTerms";
import { rentState } from "./state";

const t = texts.upload;
// The terms with their quote and one notice under it: the dialog opens at this height while the
// source is read and keeps it as the quote and its notices arrive.
const UPLOAD_HEIGHT = 660;
// The duration of the last order's terms, for the page's life: 0 until one is chosen.
const lastDuration = signal(0);

export interface UploadDialogProps {
  kind: "file" | "folder";
  open: Signal<boolean>;
}

export function UploadDialog({ kind, open }: UploadDialogProps) {
  const plan = useSignal<UploadInspection | null>(null);
  const quote = useSignal<OrderQuote | null>(null);
  const quoted = useSignal<QuotedTerms | null>(null);
  const duration = lastDuration;
  const k = useSignal(1);
  const valid = useSignal(false);
  const placing = useSignal(false);
  // The node's refusal of a placement, with the quote it was given for: it speaks of that quote's
  // terms (what they lock against the wallet), so it shows only while that quote is the one held
  // and its terms the ones shown.
  const refusal = useSignal<{ message: string; quote: OrderQuote } | null>(null);
  // Counts the openings, so that an answer for an opening that has ended changes nothing.
  const opening = useRef(0);
  const isOpen = open.value;

  useEffect(() => {
    if (!isOpen) {
      opening.current += 1;
      return;
    }
    const current = (opening.current += 1);
    plan.value = null;
    quote.value = null;
    quoted.value = null;
    refusal.value = null;
    valid.value = false;
    // The balance the order is held to; a failure leaves the node to refuse on the click.
    walletStore.load().catch(() => undefined);
    (async () => {
      try {
        const source = await RentClient.pickSource(kind);
        if (current !== opening.current) return;
        if (source === null) {
          open.value = false;
          return;
        }
        const inspected = await RentClient.inspect(source.path);
        if (current === opening.current) plan.value = inspected;
      } catch (failure) {
        if (current !== opening.current) return;
        toastStore.error(errorMessage(failure));
        open.value = false;
      }
    })();
  }, [isOpen]);

  const place = async () => {
    const chosen = plan.value;
    const shown = quote.value;
    const terms = quoted.value;
    if (!chosen || !shown || !terms || !valid.value || placing.value) return;
    placing.value = true;
    refusal.value = null;
    try {
      // The price, k and duration of the quote on screen, whatever the terms moved to since.
      await RentClient.startUpload({ path: chosen.path, k: terms.k, price: shown.price, duration: terms.duration });
      open.value = false;
      rentState.refresh().catch(() => undefined);
    } catch (failure) {
      refusal.value = { message: errorMessage(failure), quote: shown };
    } finally {
      placing.value = false;
    }
  };

  const shown = plan.value;
  const usdg = walletStore.info.value?.usdg ?? null;
  const total = quote.value?.total_cost ?? null;
  const short = usdg !== null && total !== null && valid.value && toAmount(total) > toAmount(usdg);
  const refused = refusal.value !== null && refusal.value.quote === quote.value && valid.value ? refusal.value.message : null;
  return (
    <Dialog
      open={open}
      title={t.title}
      description={t.description}
      width={520}
      height={UPLOAD_HEIGHT}
      testid="upload-dialog"
      footer={
        <>
          <Button variant="ghost" onClick={() => (open.value = false)}>
            {texts.common.cancel}
          </Button>
          <Button
            variant="primary"
            icon="upload"
            data-testid="place-order"
            disabled={shown === null || !valid.value || short}
            busy={placing.value}
            onClick={place}
          >
            {t.place}
          </Button>
        </>
      }
    >
      {shown === null ? (
        <p class="muted" data-testid="upload-inspecting">
          {t.reading}
        </p>
      ) : (
        <>
          <OrderTerms
            key={`${opening.current}:${shown.path}`}
            plan={shown}
            periodLen={appState.periodLen.value}
            testnet={appState.testnet.value}
            marketPrice={appState.kpis.value?.market_price ?? null}
            getQuote={RentClient.quote}
            quote={quote}
            duration={duration}
            initialDuration={lastDuration.value}
            k={k}
            valid={valid}
            quoted={quoted}
          />
          <p class="balance muted" data-testid="upload-balance">
            {t.balance}: <span class="num">{usdg === null ? "…" : formatUsdg(usdg)}</span>
          </p>
          {short ? (
            <div class="refusal">
              <Alert tone="danger" live title={t.notEnough(formatUsdg(total!), formatUsdg(usdg!))} testid="upload-short" />
            </div>
          ) : refused ? (
            <div class="refusal">
              <Alert tone="danger" live title={refused} testid="upload-refused" />
            </div>
          ) : null}
        </>
      )}
    </Dialog>
  );
}
