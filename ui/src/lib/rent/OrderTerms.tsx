// The terms of a new storage order: pricing, duration, slippage or own price and the number of
// providers, with the node's quote after every change and what it means for the owner.
import { effect, useComputed, useSignal, type Signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import {
  SLIPPAGE_CHOICES_BPS,
  checkCount,
  checkStep,
  defaultDuration,
  durationChoices,
  formatBps,
  formatBytes,
  formatDuration,
  formatEth,
  formatPrice,
  formatUsdg,
  parseUsdg,
  shardSizeFor,
} from "../format";
import { Alert, Icon, SegmentedControl, SelectField, TextField, Tooltip, type Choice } from "../kit";
import type { RequestOf } from "../node/commands";
import { errorMessage } from "../node/errors";
import type { OrderQuote, UploadInspection } from "../node/views";
import { kitTexts, rentTexts } from "../texts";

const t = rentTexts.order;
const PROVIDER_CHOICES = [3, 6, 9, 12, 15, 18, 21, 24];
const GAS_DECIMALS = 8;
const MISSING = "—";

type Mode = "market" | "manual";

export interface OrderTermsProps {
  plan: UploadInspection;
  periodLen: number;
  testnet?: boolean;
  marketPrice: string | null;
  getQuote: (request: RequestOf<"quote_order">) => Promise<OrderQuote>;
  quote: Signal<OrderQuote | null>;
  duration: Signal<number>;
  // The duration to start with (the last one chosen); the default when it is not a choice here.
  initialDuration?: number;
  k: Signal<number>;
  valid: Signal<boolean>;
  // The k and duration that the held quote was asked for: the order goes out on these terms.
  quoted?: Signal<QuotedTerms | null>;
}

export interface QuotedTerms {
  k: number;
  duration: number;
}

export function manualPriceError(mode: Mode, text: string): string | null {
  if (mode !== "manual" || text === "") return null;
  const units = parseUsdg(text);
  return units === null || units === 0n ? t.invalidPrice : null;
}

function Term({ label, tip, tipLabel, children, testid }: { label: string; tip: string; tipLabel?: string; children: string; testid: string }) {
  return (
    <>
      <dt>
        {label}
        <Tooltip text={tip} label={tipLabel ?? `About ${label}`} />
      </dt>
      <dd data-testid={testid}>{children}</dd>
    </>
  );
}

export function OrderTerms({ plan, periodLen, testnet = false, marketPrice, getQuote, quote, duration, initialDuration, k, valid, quoted }: OrderTermsProps) {
  const mode = useSignal<Mode>("market");
  const slippage = useSignal(300);
  const manualText = useSignal(marketPrice === null ? "" : formatUsdg(marketPrice, { unit: false }));
  const kept = durationChoices(periodLen, testnet).some((choice) => choice.value === initialDuration);
  const chosenDuration = useSignal(kept ? initialDuration! : defaultDuration(periodLen));
  const providers = useSignal(3);
  const quoteError = useSignal<string | null>(null);
  const latest = useRef(0);
  // The terms of the held quote, as the text of its request: placing is allowed only while they
  // are the terms shown, never while the quote for a change is on its way or after it failed.
  const heldTerms = useSignal<string | null>(null);

  const requestOf = (): RequestOf<"quote_order"> => {
    const requestK = providers.value / 3;
    return {
      shard_bytes: requestK === plan.k ? plan.shard_bytes : shardSizeFor(plan.encrypted_bytes, requestK),
      k: requestK,
      duration: chosenDuration.value,
      pricing:
        mode.value === "manual"
          ? { mode: "manual", price: (parseUsdg(manualText.value) ?? 0n).toString() }
          : { mode: "market", slippage_bps: slippage.value },
    };
  };
  const shownTerms = useComputed(() => JSON.stringify(requestOf()));

  const currentK = providers.value / 3;
  const shardBytes = currentK === plan.k ? plan.shard_bytes : shardSizeFor(plan.encrypted_bytes, currentK);
  const step = checkStep(chosenDuration.value, periodLen);
  const checks = checkCount(chosenDuration.value, step);
  const prefix = plan.estimated ? "≈ " : "";
  const priceError = manualPriceError(mode.value, manualText.value);
  const manual = mode.value === "manual";

  useEffect(() => {
    duration.value = chosenDuration.value;
    k.value = currentK;
  }, [chosenDuration.value, currentK]);

  // Every change sends at once; only the answer to the latest request counts.
  useEffect(() => {
    const request = (latest.current += 1);
    const asked = requestOf();
    const terms = JSON.stringify(asked);
    getQuote(asked).then(
      (answer) => {
        if (request !== latest.current) return;
        quote.value = answer;
        if (quoted) quoted.value = { k: asked.k, duration: asked.duration };
        heldTerms.value = terms;
        quoteError.value = null;
      },
      (failure: unknown) => {
        if (request === latest.current) quoteError.value = errorMessage(failure);
      },
    );
  }, [shownTerms.value]);

  // A plain effect runs as soon as a term changes, in the same task, before the change is even
  // drawn (a component's signal effect waits for the next frame), so that no click can place an
  // order on terms the held quote was not made for.
  useEffect(
    () =>
      effect(() => {
        const held = quote.value;
        valid.value =
          held !== null &&
          heldTerms.value === shownTerms.value &&
          held.total_cost !== "0" &&
          (mode.value === "manual" || held.market_available) &&
          manualPriceError(mode.value, manualText.value) === null;
      }),
    [],
  );
  const held = quote.value;
  const pending = heldTerms.value !== shownTerms.value && quoteError.value === null;

  const durations: Choice<number>[] = durationChoices(periodLen, testnet).map((choice) => ({
    value: choice.value,
    label: kitTexts.durationChoice(choice),
    accent: choice.fastDemo,
  }));
  const modes: Choice<Mode>[] = [
    { value: "market", label: t.market },
    { value: "manual", label: t.manual },
  ];
  const slippages: Choice<number>[] = SLIPPAGE_CHOICES_BPS.map((bps) => ({ value: bps, label: formatBps(bps) }));
  const providerChoices: Choice<number>[] = PROVIDER_CHOICES.map((count) => ({ value: count, label: String(count) }));

  return (
    <div class="terms">
      <div class="source">
        <Icon name={plan.kind === "folder" ? "folder" : "file"} size={20} />
        <strong data-testid="upload-name" title={plan.name}>
          {plan.name}
        </strong>
        <span class="muted">
          {formatBytes(plan.size_bytes)}
          {plan.kind === "folder" ? `, ${t.files(plan.file_count)}` : ""}
        </span>
      </div>
      <div class="form" data-testid="order-terms">
        <div class="field">
          <div class="label-row">
            <span class="label-text">{t.pricing}</span>
            <Tooltip text={t.tips.pricing} label={`About ${t.pricing}`} />
          </div>
          <SegmentedControl value={mode} options={modes} label={t.pricing} testid="pricing-mode" />
        </div>
        <SelectField value={chosenDuration} options={durations} label={t.duration} tip={t.tips.duration} testid="duration" />
        {manual ? (
          <div class="wide">
            <TextField
              value={manualText}
              label={t.priceInput}
              tip={t.tips.price}
              suffix={t.priceUnit}
              inputMode="decimal"
              error={priceError}
              data-testid="manual-price"
            />
          </div>
        ) : (
          <div class="field">
            <div class="label-row">
              <span class="label-text">{t.slippage}</span>
              <Tooltip text={t.tips.slippage} label={`About ${t.slippage}`} />
            </div>
            <SegmentedControl value={slippage} options={slippages} label={t.slippage} testid="slippage" />
          </div>
        )}
      </div>
      <div class="providers-block">
        <SelectField
          value={providers}
          options={providerChoices}
          label={t.providers}
          tip={t.tips.providers}
          hint={t.providersHint(providers.value, currentK)}
          testid="providers"
        />
        <dl class="kv">
          <Term label={t.shardCount} tip={t.tips.shardCount} testid="shard-count">
            {String(providers.value)}
          </Term>
          <Term label={t.shardSize} tip={t.tips.shardSize} testid="shard-size">
            {prefix + t.shardSizeValue(formatBytes(shardBytes))}
          </Term>
          <Term label={t.totalShards} tip={t.tips.totalShards} testid="total-shards">
            {prefix + t.totalShardsValue(formatBytes(shardBytes * providers.value))}
          </Term>
        </dl>
      </div>
      <section class="challenge" data-testid="challenge" aria-label={t.checks}>
        <dl class="kv">
          <Term label={t.checks} tip={t.tips.checks} testid="quote-checks">
            {t.checksValue(checks, formatDuration(step * periodLen))}
          </Term>
        </dl>
      </section>
      <section class="cost" data-testid="quote" aria-label={t.quote} aria-busy={pending ? "true" : undefined}>
        {held ? (
          <>
            <dl class="kv">
              <Term label={t.pricing} tip={t.tips.price} tipLabel="About the price" testid="quote-price">
                {held.price === "0" ? MISSING : formatPrice(held.price)}
              </Term>
              <Term label={t.gas} tip={t.tips.gas} testid="quote-gas">
                {formatEth(held.est_gas, { maxFraction: GAS_DECIMALS })}
              </Term>
              <dt class="total">
                {t.total}
                <Tooltip text={t.tips.total} label="About the total" />
              </dt>
              <dd class="total" data-testid="quote-total">
                {prefix + formatUsdg(held.total_cost)}
              </dd>
            </dl>
            {plan.estimated ? (
              <p class="muted" data-testid="quote-estimated">
                {t.estimated}
              </p>
            ) : null}
            {!manual && !held.market_available ? (
              <Alert tone="warn" title={t.noMarket(held.n)} testid="quote-no-market" />
            ) : held.fitting_offers < held.n ? (
              <Alert tone="info" title={t.fittingShort(held.fitting_offers, held.n)} testid="quote-fitting" />
            ) : null}
            {held.send_rate !== null && held.send_rate > 0 && held.shard_bytes / held.send_rate > held.send_window ? (
              <Alert
                tone="warn"
                title={t.slowDelivery(
                  formatDuration(held.shard_bytes / held.send_rate),
                  formatDuration(held.send_window),
                  `${formatBytes(held.send_rate)}/s`,
                )}
                testid="quote-send-window"
              />
            ) : null}
            {/* The held quote is for earlier terms: placing waits for one of the terms shown. */}
            {quoteError.value ? <Alert tone="danger" title={quoteError.value} testid="quote-error" /> : null}
          </>
        ) : quoteError.value ? (
          <Alert tone="danger" title={quoteError.value} testid="quote-error" />
        ) : null}
      </section>
    </div>
  );
}
