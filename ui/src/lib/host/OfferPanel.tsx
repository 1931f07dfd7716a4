// The provider's offer: the form that posts or updates it, the preview of one contract that fills
// it, automatic matching, and the withdrawal.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { durationChoices, formatBytes, formatEth, formatUsdg } from "../format";
import { Button, ConfirmDialog, SelectField, Switch, TextField, Tooltip, type Choice } from "../kit";
import { toastStore } from "../kit/toasts";
import { appState } from "../node/app-state";
import { withToast } from "../node/feedback";
import { errorMessage } from "../node/errors";
import type { HostState, OfferPreviewView } from "../node/views";
import { kitTexts, texts } from "../texts";
import { HostClient } from "./client";
import { capacityError, capacityPrefill, folderUnusable, freeSpace, gigabytes, nearestChoice, offerPrice, prefillKey, priceError } from "./rules";
import { hostStore } from "./store";

const t = texts.host;
const TOLERANCES_BPS = [0, 100, 300, 500, 1_000, 1_500];
const GAS_DECIMALS = 8;
const MISSING = "—";
const ignore = () => undefined;

export function OfferPanel() {
  const state = hostStore.state.value;
  const periodLen = appState.periodLen.value;
  const choices = durationChoices(periodLen, appState.testnet.value);
  const price = useSignal("4.40");
  const capacity = useSignal("400");
  const maxDuration = useSignal(choices[choices.length - 1]!.value);
  const tolerance = useSignal(500);
  const autoMatch = useSignal(true);
  const preview = useSignal<OfferPreviewView | null>(null);
  const posting = useSignal(false);
  const withdrawOpen = useSignal(false);
  const lastPrefill = useRef("");
  const latestPreview = useRef(0);
  const startingPrice = useRef(price.value);

  // The form follows each state read in the render that shows it, not in an effect after the
  // paint: a figure typed in the frame that first shows the folder or the offer must not be
  // replaced a moment later. The switch tells the user's choice: the node takes the offer out of
  // automatic matching when hosting goes off or the folder cannot be used, keeps the choice, and
  // gives it back later without a posting; the line under it says why it waits. The fields take
  // the offer and the folder anew only when either changes.
  const lastState = useRef<HostState | null>(null);
  if (lastState.current !== state) {
    lastState.current = state;
    if (state?.offer) autoMatch.value = state.auto_match_wanted ?? state.offer.auto_match;
    if (state && prefillKey(state) !== lastPrefill.current) {
      lastPrefill.current = prefillKey(state);
      if (state.offer) {
        price.value = formatUsdg(state.offer.price, { unit: false });
        maxDuration.value = nearestChoice(choices, state.offer.max_duration);
        tolerance.value = state.offer.tolerance_bps;
      }
      if (state.offer || state.storage) capacity.value = capacityPrefill(state);
    }
  }

  // A first offer starts at the market's price, not at a fixed one that may be thousands of times
  // off; a price the user has typed is left alone, and so is the field once they have been in it:
  // the market's price may come while they are selecting the text to type over.
  const marketPrice = appState.kpis.value?.market_price ?? null;
  const priceEntered = useRef(false);
  useEffect(() => {
    if (!state || state.offer || marketPrice === null || priceEntered.current || price.value !== startingPrice.current) return;
    startingPrice.current = formatUsdg(marketPrice, { unit: false });
    price.value = startingPrice.current;
  }, [state, marketPrice]);

  const units = offerPrice(price.value);
  const bytes = gigabytes(capacity.value);

  // Every change sends at once; an answer for inputs that changed since is dropped.
  useEffect(() => {
    const request = (latestPreview.current += 1);
    if (units === null || !(bytes > 0)) {
      preview.value = null;
      return;
    }
    HostClient.previewOffer({ price: units.toString(), capacity_bytes: bytes, max_duration: maxDuration.value, tolerance_bps: tolerance.value }).then(
      (answer) => {
        if (request === latestPreview.current) preview.value = answer;
      },
      () => {
        if (request === latestPreview.current) preview.value = null;
      },
    );
  }, [units, bytes, maxDuration.value, tolerance.value]);

  const blockers = state?.blockers ?? [];
  const blocked = state === null || blockers.includes("metamask_wallet") || blockers.includes("wsl_missing");
  const needsStorage = state !== null && blockers.includes("no_storage");
  // The node keeps the offer out of matching while the folder cannot be used: every shard would be refused.
  const folderOut = folderUnusable(state);
  const capacityProblem = capacityError(capacity.value, freeSpace(state?.storage ?? null), state?.offer?.capacity_bytes ?? 0);
  const offer = state?.offer ?? null;
  // Why the Auto-match the user chose waits, as the node says it; the folder's line without an offer.
  const held = state?.auto_match_waits ?? (folderOut ? t.autoMatchNeedsFolder : null);

  const post = async () => {
    if (units === null) return;
    posting.value = true;
    const asked = autoMatch.value;
    const hostingOn = state?.enabled ?? false;
    try {
      await withToast(
        () =>
          HostClient.postOffer({
            price: units.toString(),
            capacity_bytes: bytes,
            max_duration: maxDuration.value,
            tolerance_bps: tolerance.value,
            auto_match: asked,
          }),
        // Posted without the Auto-match asked for: the node held it back, and the toast says why.
        (result) =>
          asked && result.offer?.auto_match === false
            ? `${t.posted} ${hostingOn ? t.autoMatchNeedsFolder : t.postedHostingOff}`
            : t.posted,
      );
      await hostStore.refresh().catch(ignore);
    } catch {
      // The toast told; the form keeps its values.
    } finally {
      posting.value = false;
    }
  };

  // While the offer may not match, the node only keeps the choice (no transaction): an "on" then
  // is told by the line that says why it waits, not by a toast that it is on.
  const switchAutoMatch = async (on: boolean) => {
    const before = hostStore.state.value;
    if (!before?.offer) return;
    let sent = true;
    try {
      sent = (await HostClient.setAutoMatch(on)).tx_hash !== null;
    } catch (failure) {
      autoMatch.value = !on;
      toastStore.error(errorMessage(failure));
      return;
    }
    if (sent || !on) toastStore.ok(on ? t.autoOn : t.autoOff);
    await hostStore.refresh().catch(ignore);
  };

  const withdraw = async () => {
    await withToast(HostClient.withdrawOffer, t.withdrawn);
    await hostStore.refresh().catch(ignore);
  };

  const durationOptions: Choice<number>[] = choices.map((choice) => ({
    value: choice.value,
    label: kitTexts.durationChoice(choice),
    accent: choice.fastDemo,
  }));
  const toleranceOptions: Choice<number>[] = TOLERANCES_BPS.map((bps) => ({ value: bps, label: `${bps / 100}%` }));
  const shown = preview.value;

  return (
    <section class="panel offer" aria-labelledby="offer-title" data-testid="offer-panel">
      <div class="panel-head">
        <h2 id="offer-title">{t.offer}</h2>
        <Switch
          checked={autoMatch}
          label={t.autoMatch}
          testid="auto-match-toggle"
          disabled={blocked}
          onchange={(on) => void switchAutoMatch(on)}
        />
      </div>
      <div class="panel-body">
        {held ? (
          <p class="muted auto-match-held" data-testid="auto-match-held">
            {held}
          </p>
        ) : null}
        <div class="offer-fields">
          <TextField
            value={price}
            label={t.price}
            suffix={texts.upload.priceUnit}
            inputMode="decimal"
            disabled={blocked}
            error={priceError(price.value)}
            onFocus={() => (priceEntered.current = true)}
            data-testid="offer-price"
          />
          <TextField
            value={capacity}
            label={t.capacity}
            suffix={t.gb}
            inputMode="numeric"
            disabled={blocked}
            error={capacityProblem}
            data-testid="offer-capacity"
          />
          <SelectField value={maxDuration} options={durationOptions} label={t.maxDuration} testid="offer-duration" />
          <SelectField value={tolerance} options={toleranceOptions} label={t.tolerance} testid="offer-tolerance" />
        </div>
        <div class="offer-preview" data-testid="offer-preview">
          <p class="muted">{t.preview}</p>
          <dl class="kv">
            <dt>{t.collateral}</dt>
            <dd data-testid="preview-collateral">{shown ? formatUsdg(shown.collateral) : MISSING}</dd>
            <dt>
              {t.revenue}
              <Tooltip text={t.revenueHint} label={`About ${t.revenue}`} />
            </dt>
            <dd data-testid="preview-revenue" title={t.revenueHint}>
              {shown ? t.revenueRange(formatUsdg(shown.revenue_min, { unit: false }), formatUsdg(shown.revenue_max)) : MISSING}
            </dd>
            <dt>{t.gas}</dt>
            <dd data-testid="preview-gas">{shown ? formatEth(shown.est_gas, { maxFraction: GAS_DECIMALS }) : MISSING}</dd>
          </dl>
        </div>
        <div class="offer-actions">
          {offer ? (
            <Button variant="ghost" data-testid="withdraw-offer" disabled={blocked} onClick={() => (withdrawOpen.value = true)}>
              {t.withdrawOffer}
            </Button>
          ) : (
            <span class="muted status" data-testid="offer-status">
              {!blocked && needsStorage ? t.offerNeedsStorage : t.offerNone}
            </span>
          )}
          <Button
            variant="primary"
            data-testid="post-offer"
            busy={posting.value}
            disabled={blocked || needsStorage || units === null || !(bytes > 0) || capacityProblem !== null}
            onClick={post}
          >
            {offer ? t.updateOffer : t.postOffer}
          </Button>
        </div>
      </div>
      <ConfirmDialog
        open={withdrawOpen}
        title={t.withdrawTitle}
        consequence={t.withdrawConsequence}
        confirmLabel={t.withdrawOffer}
        onconfirm={withdraw}
      />
    </section>
  );
}
