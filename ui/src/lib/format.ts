// Display texts of the node's raw values (amounts, sizes, times, durations, basis points), the
// parsing of typed amounts, and the order arithmetic the interface previews on its own side.
// Pure functions: nothing here keeps state or reads the clock. Amounts are BigInt throughout and
// never pass through a floating-point number.

export const TB_BYTES = 10n ** 12n;
export const THIRTY_DAYS_SECONDS = 2_592_000;
export const BPS_SCALE = 10_000;
export const PROVIDER_SHARE_BPS = 7_500;
export const SLIPPAGE_CHOICES_BPS = [100, 300, 500, 1_000] as const;
export const HOUR_SECONDS = 3_600;
export const DAY_SECONDS = 86_400;
export const MAX_CHECK_INTERVAL_SECONDS = 259_200;
export const DURATION_CHOICE_DAYS = [30, 90, 180, 365] as const;
export const MAX_ORDER_PERIODS = 115_200;
export const CHUNK_BYTES = 1_048_576;

export const PRICE_UNIT = "USDG / TB·30d";
const MISSING = "—";

export type AmountLike = bigint | number | string;

// An amount as an integer: a BigInt unchanged, a number truncated toward zero, a text as a
// decimal integer (empty or blank text is 0).
export function toAmount(value: AmountLike): bigint {
  if (typeof value === "bigint") return value;
  if (typeof value === "number") {
    if (!Number.isFinite(value)) throw new RangeError(`not a finite amount: ${value}`);
    return BigInt(Math.trunc(value));
  }
  const text = value.trim();
  if (text === "") return 0n;
  if (!/^-?\d+$/.test(text)) throw new SyntaxError(`not a decimal integer: "${value}"`);
  return BigInt(text);
}

function groupDigits(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// How a figure drops the digits it does not show: halves upward, or down (toward zero) where the
// figure must never claim more than there is (a balance, a limit).
export type Rounding = "half-up" | "down";

// `value` rounded to `decimals` places, halves upward, as fixed-point text. The rounding works on
// the number's shortest decimal form (what it prints as), so 1.005 rounds to 1.01 where binary
// arithmetic would give 1.00.
export function roundHalfUp(value: number, decimals = 0): string {
  return roundDecimal(value, decimals, "half-up");
}

function roundDecimal(value: number, decimals: number, rounding: Rounding): string {
  if (!Number.isFinite(value)) throw new RangeError(`not a finite number: ${value}`);
  const negative = value < 0;
  const match = /^(\d+)(?:\.(\d+))?(?:e([+-]\d+))?$/.exec(String(Math.abs(value)));
  if (!match) throw new RangeError(`cannot round ${value}`);
  const [, whole = "", fraction = "", exponent = "0"] = match;
  const scale = Number(exponent) - fraction.length + decimals;
  const digits = BigInt(whole + fraction);
  let scaled: bigint;
  if (scale >= 0) {
    scaled = digits * 10n ** BigInt(scale);
  } else {
    const divisor = 10n ** BigInt(-scale);
    scaled = (digits + (rounding === "half-up" ? divisor / 2n : 0n)) / divisor;
  }
  let text = scaled.toString();
  if (decimals > 0) {
    text = text.padStart(decimals + 1, "0");
    text = `${text.slice(0, -decimals)}.${text.slice(-decimals)}`;
  }
  return negative && scaled !== 0n ? `-${text}` : text;
}

function roundToInteger(value: number): number {
  return Number(roundHalfUp(value, 0));
}

export interface UnitsOptions {
  minFraction?: number;
  maxFraction?: number;
  round?: Rounding;
}

export function formatUnits(amount: AmountLike, decimals: number, options: UnitsOptions = {}): string {
  const { minFraction = 0, maxFraction = decimals, round = "down" } = options;
  const value = toAmount(amount);
  const negative = value < 0n;
  let magnitude = negative ? -value : value;
  let places = decimals;
  if (maxFraction < decimals) {
    const step = 10n ** BigInt(decimals - maxFraction);
    magnitude = (magnitude + (round === "half-up" ? step / 2n : 0n)) / step;
    places = maxFraction;
  }
  const base = 10n ** BigInt(places);
  const whole = magnitude / base;
  let fraction = places > 0 ? (magnitude % base).toString().padStart(places, "0") : "";
  fraction = fraction.replace(/0+$/, "").padEnd(minFraction, "0");
  const text = groupDigits(whole.toString()) + (fraction ? `.${fraction}` : "");
  return negative ? `-${text}` : text;
}

// A typed amount in base units, or null when the text is not a plain decimal number with at most
// `decimals` fraction digits (no signs, exponents or rounding).
export function parseUnits(text: string, decimals: number): bigint | null {
  const cleaned = text.replace(/,/g, "").trim();
  const match = /^(\d+)(?:\.(\d*))?$/.exec(cleaned) ?? /^()\.(\d+)$/.exec(cleaned);
  if (!match) return null;
  const [, whole = "", fraction = ""] = match;
  if (fraction.length > decimals) return null;
  return BigInt(whole || "0") * 10n ** BigInt(decimals) + BigInt(fraction.padEnd(decimals, "0") || "0");
}

export interface TokenOptions {
  maxFraction?: number;
  unit?: boolean;
  round?: Rounding;
}

// An amount of USDG with every digit it has (at least the two of a cent), never rounded: a balance,
// a total that is locked, a payment that is received or sent. The one form of a USDG amount, so the
// same amount reads the same in every dialog and no figure claims more than there is.
export function formatUsdg(amount: AmountLike, options: { unit?: boolean } = {}): string {
  const text = formatUnits(amount, 6, { minFraction: 2 });
  return options.unit === false ? text : `${text} USDG`;
}

export function formatExactEth(amount: AmountLike, options: { unit?: boolean } = {}): string {
  return formatEth(amount, { unit: options.unit, maxFraction: 18 });
}

export function parseUsdg(text: string): bigint | null {
  return parseUnits(text, 6);
}

export function formatEth(amount: AmountLike, options: TokenOptions = {}): string {
  const value = toAmount(amount);
  let text = formatUnits(value, 18, { minFraction: 0, maxFraction: options.maxFraction ?? 6, round: options.round });
  if (text === "0" && value > 0n) text = "<0.000001";
  return options.unit === false ? text : `${text} ETH`;
}

export function formatPrice(price: AmountLike, options: { unit?: boolean } = {}): string {
  const text = formatUsdg(price, { unit: false });
  return options.unit === false ? text : `${text} ${PRICE_UNIT}`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"] as const;

export function formatBytes(bytes: number | bigint, round: Rounding = "half-up"): string {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) return MISSING;
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${roundDecimal(value, decimals, round)} ${BYTE_UNITS[unit]}`;
}

export function formatBps(bps: number): string {
  const percent = bps / 100;
  return `${Number.isInteger(percent) ? String(percent) : roundHalfUp(percent, 1)}%`;
}

export function shorten(text: string | null | undefined, head = 6, tail = 4): string {
  if (!text) return "";
  const chars = Array.from(text);
  if (chars.length <= head + tail + 1) return text;
  return `${chars.slice(0, head).join("")}…${chars.slice(chars.length - tail).join("")}`;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;

function pad2(value: number): string {
  return String(value).padStart(2, "0");
}

function utc(seconds: number): Date {
  return new Date(seconds * 1000);
}

export function formatDate(seconds: number): string {
  const date = utc(seconds);
  return `${pad2(date.getUTCDate())} ${MONTHS[date.getUTCMonth()]} ${date.getUTCFullYear()}`;
}

export function formatTime(seconds: number): string {
  const date = utc(seconds);
  return `${pad2(date.getUTCHours())}:${pad2(date.getUTCMinutes())} UTC`;
}

export function formatDateTime(seconds: number): string {
  const date = utc(seconds);
  return `${pad2(date.getUTCDate())} ${MONTHS[date.getUTCMonth()]}, ${formatTime(seconds)}`;
}

export function formatDays(days: number): string {
  return `${groupDigits(String(days))} ${days === 1 ? "day" : "days"}`;
}

export function formatDuration(seconds: number): string {
  const t = roundToInteger(Math.max(seconds, 0));
  if (t < 60) return `${t} s`;
  if (t < 600) {
    const minutes = Math.floor(t / 60);
    const rest = t % 60;
    return rest > 0 ? `${minutes} min ${rest} s` : `${minutes} min`;
  }
  const n = roundToInteger(t / 60);
  if (n < 60) return `${n} min`;
  if (n < 1440) {
    const hours = Math.floor(n / 60);
    const minutes = n % 60;
    return hours < 10 && minutes > 0 ? `${hours} h ${minutes} min` : `${roundToInteger(n / 60)} h`;
  }
  const r = roundToInteger(t / 3600);
  const days = Math.floor(r / 24);
  const hours = r % 24;
  return days < 10 && hours > 0 ? `${formatDays(days)} ${hours} h` : formatDays(roundToInteger(r / 24));
}

// Order terms. Durations are counted in periods of `periodLen` seconds.

export function periodsFor(seconds: number, periodLen: number): number {
  return Math.max(1, roundToInteger(seconds / Math.max(periodLen, 1)));
}

export interface DurationChoice {
  value: number;
  seconds: number;
  fastDemo: boolean;
}

export function durationChoices(periodLen: number, testnet: boolean): DurationChoice[] {
  const choices = DURATION_CHOICE_DAYS.map((days) => {
    const seconds = days * DAY_SECONDS;
    return { value: periodsFor(seconds, periodLen), seconds, fastDemo: false };
  });
  if (testnet) choices.unshift({ value: periodsFor(HOUR_SECONDS, periodLen), seconds: HOUR_SECONDS, fastDemo: true });
  return choices;
}

export function defaultDuration(periodLen: number): number {
  return periodsFor(90 * DAY_SECONDS, periodLen);
}

// About ten checks per order, never more than three days apart.
export function checkStep(duration: number, periodLen: number): number {
  const longest = Math.floor(MAX_CHECK_INTERVAL_SECONDS / Math.max(periodLen, 1));
  return Math.max(1, Math.min(Math.floor(duration / 10), longest));
}

// The seconds each provider has to take its shard: a 144th of the check interval, kept between 3
// and 30 minutes.
export function sendWindowSeconds(step: number, periodLen: number): number {
  return Math.min(1800, Math.max(180, Math.floor((Math.max(step, 1) * periodLen) / 144)));
}

export function checkCount(duration: number, step: number): number {
  return Math.ceil(duration / Math.max(step, 1));
}

export interface CheckSchedule {
  first: number;
  checks: number;
  step: number;
}

export function contractEndPeriod(schedule: CheckSchedule): number {
  return schedule.first + schedule.checks * schedule.step;
}

export function contractEndTime(genesis: number, periodLen: number, schedule: CheckSchedule): number {
  return genesis + contractEndPeriod(schedule) * periodLen;
}

// Market arithmetic on BigInt amounts; byte counts, durations and basis points are plain numbers.

function big(value: number | bigint): bigint {
  return typeof value === "bigint" ? value : BigInt(Math.trunc(value));
}

export function ceilDiv(a: bigint, b: bigint): bigint {
  const quotient = a / b;
  return a % b !== 0n && a > 0n === b > 0n ? quotient + 1n : quotient;
}

export function perCheckPrice(price: AmountLike, shardBytes: number | bigint, seconds: number | bigint): bigint {
  const owed = ceilDiv(toAmount(price) * big(shardBytes) * big(seconds), TB_BYTES * BigInt(THIRTY_DAYS_SECONDS));
  return owed > 1n ? owed : 1n;
}

export function slotCount(k: number): number {
  return 3 * k;
}

export interface OrderTermsInput {
  k: number;
  duration: number;
  periodLen: number;
  price: AmountLike;
  shardBytes: number | bigint;
}

export interface OrderTerms {
  k: number;
  n: number;
  step: number;
  checks: number;
  perCheck: bigint;
  slotPrice: bigint;
  total: bigint;
}

export function orderTerms({ k, duration, periodLen, price, shardBytes }: OrderTermsInput): OrderTerms {
  const n = slotCount(k);
  const step = checkStep(duration, periodLen);
  const checks = checkCount(duration, step);
  const perCheck = perCheckPrice(price, shardBytes, step * periodLen);
  const slotPrice = perCheck * BigInt(checks);
  return { k, n, step, checks, perCheck, slotPrice, total: slotPrice * BigInt(n) };
}

// 52 fixed bytes and 16 for every started chunk, counting at least one chunk.
export function encryptedSizeFor(size: number): number {
  return 52 + size + 16 * Math.max(1, Math.ceil(size / CHUNK_BYTES));
}

export function shardSizeFor(encrypted: number, k: number): number {
  return Math.max(64, Math.ceil(Math.ceil(encrypted / k) / 64) * 64);
}

export function withSlippage(price: AmountLike, bps: number): bigint {
  return ceilDiv(toAmount(price) * BigInt(BPS_SCALE + bps), BigInt(BPS_SCALE));
}

export interface MarketOffer {
  price: AmountLike;
  capacity_bytes: number;
  max_duration: number;
  auto_match: boolean;
  posted_at: number;
  tolerance_bps?: number;
}

function byPriceThenAge(a: MarketOffer, b: MarketOffer): number {
  const pa = toAmount(a.price);
  const pb = toAmount(b.price);
  if (pa !== pb) return pa < pb ? -1 : 1;
  return a.posted_at - b.posted_at;
}

// The price at which `count` offers would take an order of this duration and shard size.
export function marketPriceFor(
  offers: readonly MarketOffer[],
  count: number,
  duration: number,
  shardBytes: number,
): bigint | null {
  const fitting = offers
    .filter((offer) => offer.auto_match && offer.capacity_bytes >= shardBytes && offer.max_duration >= duration)
    .sort(byPriceThenAge);
  const offer = count >= 1 ? fitting[count - 1] : undefined;
  return offer ? toAmount(offer.price) : null;
}

export interface MarketMatch {
  price: AmountLike;
  bytes: number;
  matched_at: number;
}

export type MarketPriceSource = "matched_24h" | "lowest_offer";

export function marketPriceFrom(
  matches: readonly MarketMatch[],
  offers: readonly MarketOffer[],
  now: number,
): { price: bigint; source: MarketPriceSource } | null {
  const recent = matches.filter((match) => match.matched_at >= now - DAY_SECONDS && match.bytes > 0);
  if (recent.length > 0) {
    let weighted = 0n;
    let bytes = 0n;
    for (const match of recent) {
      weighted += toAmount(match.price) * big(match.bytes);
      bytes += big(match.bytes);
    }
    return { price: weighted / bytes, source: "matched_24h" };
  }
  let lowest: bigint | null = null;
  for (const offer of offers) {
    if (!offer.auto_match || offer.capacity_bytes <= 0) continue;
    const price = toAmount(offer.price);
    if (lowest === null || price < lowest) lowest = price;
  }
  return lowest === null ? null : { price: lowest, source: "lowest_offer" };
}

// An offer accepts orders down to its price less its tolerance.
export function acceptsPrice(orderPrice: AmountLike, offerPrice: AmountLike, toleranceBps: number): boolean {
  const tolerance = BigInt(Math.min(Math.max(Math.trunc(toleranceBps), 0), BPS_SCALE));
  return toAmount(orderPrice) * BigInt(BPS_SCALE) >= toAmount(offerPrice) * (BigInt(BPS_SCALE) - tolerance);
}

export interface OfferTerms {
  auto_match: boolean;
  price: AmountLike;
  tolerance_bps: number;
  max_duration: number;
  capacity_bytes: number;
}

export interface OrderAsk {
  price: AmountLike;
  duration: number;
  shard_bytes: number;
}

export function offerTakesOrder(offer: OfferTerms, order: OrderAsk): boolean {
  return (
    offer.auto_match &&
    acceptsPrice(order.price, offer.price, offer.tolerance_bps) &&
    order.duration <= offer.max_duration &&
    order.shard_bytes <= offer.capacity_bytes
  );
}

export interface OfferPreviewInput {
  price: AmountLike;
  toleranceBps: number;
  maxDuration: number;
  periodLen: number;
  capacityBytes: number;
}

export interface OfferPreview {
  floorPrice: bigint;
  collateral: bigint;
  revenueMin: bigint;
  revenueMax: bigint;
}

export function offerPreview(input: OfferPreviewInput): OfferPreview {
  const price = toAmount(input.price);
  const scale = BigInt(BPS_SCALE);
  const share = BigInt(PROVIDER_SHARE_BPS);
  const floorPrice = (price * (scale - BigInt(Math.trunc(input.toleranceBps)))) / scale;
  const step = checkStep(input.maxDuration, input.periodLen);
  const checks = BigInt(checkCount(input.maxDuration, step));
  const seconds = step * input.periodLen;
  const collateral = perCheckPrice(price, input.capacityBytes, seconds) * checks;
  const revenueMin = (perCheckPrice(floorPrice, input.capacityBytes, seconds) * checks * share) / scale;
  const revenueMax = (collateral * share * 2n) / scale;
  return { floorPrice, collateral, revenueMin, revenueMax };
}
