// The geometry of the price chart: its price ticks, its time labels and the summary that names it.
// Prices are drawn as USDG in floating point; every text of an amount comes from the exact
// decimal value.
import { DAY_SECONDS, formatDate, formatDateTime, formatPrice, formatTime, toAmount } from "../format";
import type { PriceHistoryPoint } from "../node/views";
import { kitTexts } from "../texts";

export const CHART_MARGIN = { left: 40, right: 12, top: 14, bottom: 22 } as const;
const FLAT_RANGE = 1e-9;
const STEP_SLACK = 1e-9;
// One base unit of USDG: no price lies between two of them, so no tick does either.
const BASE_UNIT = 1e-6;
const FLAT_WIDENING = 0.05;
const CLOSE_TIMES_SECONDS = 60;
const TIME_PAD_SECONDS = 1_800;
const LABEL_SPACING_PX = 90;
// The width of one character of the axis's 10 px figures, rounded up, and the gap between the
// longest price label and the plot.
const AXIS_CHAR_PX = 6.5;
const AXIS_GAP_PX = 6;

const round6 = (value: number) => Number(value.toFixed(6));

export const usdgOf = (price: string) => Number(price) / 1e6;

export interface PriceScale {
  min: number;
  max: number;
  step: number;
  ticks: number[];
  labels: string[];
}

// How many decimals tell one tick from the next: those of the step itself (2.5 × 10^n has one
// more), never past the six of a base unit.
export function tickDecimals(step: number): number {
  const exponent = Math.floor(Math.log10(step) + STEP_SLACK);
  const mantissa = step / 10 ** exponent;
  const extra = Math.abs(mantissa - 2.5) < 1e-6 ? 1 : 0;
  return Math.min(6, Math.max(0, -exponent + extra));
}

// A tick's text with its digits grouped by thousands, as every amount of the window is.
export function tickLabel(value: number, decimals: number): string {
  const [whole, fraction] = Math.abs(value).toFixed(decimals).split(".");
  const grouped = whole!.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  const sign = value < 0 && Number(value.toFixed(decimals)) !== 0 ? "−" : "";
  return `${sign}${grouped}${fraction ? `.${fraction}` : ""}`;
}

// About three simple steps (1, 2, 2.5, 5 or 10 times a power of ten, never below a base unit)
// over the range, which is then widened outward to whole steps. A flat series is widened by 5 %
// of its price (at least a base unit) each side, so that its line sits in the middle of an axis
// of its own scale.
export function priceScale(prices: ArrayLike<number>, extra: number | null = null): PriceScale {
  let low = extra ?? Infinity;
  let high = extra ?? -Infinity;
  // A loop, not a spread into Math.min: a long history would overflow the call's arguments.
  for (let index = 0; index < prices.length; index += 1) {
    const price = prices[index]!;
    if (price < low) low = price;
    if (price > high) high = price;
  }
  if (high - low < FLAT_RANGE * Math.max(1, Math.abs(high))) {
    low -= Math.max(BASE_UNIT, Math.abs(low) * FLAT_WIDENING);
    high += Math.max(BASE_UNIT, Math.abs(high) * FLAT_WIDENING);
  }
  const third = (high - low) / 3;
  const magnitude = 10 ** Math.floor(Math.log10(third));
  const f = third / magnitude;
  const step = Math.max(BASE_UNIT, magnitude * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10));
  // A bound that is already a whole step stays put, whatever the division's rounding says.
  const min = round6(Math.floor(low / step + STEP_SLACK) * step);
  const max = round6(Math.ceil(high / step - STEP_SLACK) * step);
  const ticks: number[] = [];
  for (let index = 0; min + index * step <= max + step / 1e6; index += 1) {
    ticks.push(round6(min + index * step));
  }
  const decimals = tickDecimals(step);
  return { min, max, step, ticks, labels: ticks.map((tick) => tickLabel(tick, decimals)) };
}

// The left margin that holds the longest price label: never less than the drawing's own.
export function plotLeftFor(labels: readonly string[]): number {
  const longest = labels.reduce((most, label) => Math.max(most, label.length), 0);
  return Math.max(CHART_MARGIN.left, Math.ceil(longest * AXIS_CHAR_PX + AXIS_GAP_PX));
}

export interface TimeScale {
  start: number;
  end: number;
  labels: { at: number; text: string; anchor: "start" | "middle" | "end" }[];
}

type TimeText = (seconds: number) => string;
const dayMonth: TimeText = (seconds) => formatDate(seconds).split(" ").slice(0, 2).join(" ");
const hourMinute: TimeText = (seconds) => formatTime(seconds).split(" ")[0]!;
const dayAndTime: TimeText = (seconds) => `${dayMonth(seconds)} ${hourMinute(seconds)}`;

function timeLabels(start: number, end: number, count: number, text: TimeText): TimeScale["labels"] {
  return Array.from({ length: count }, (_, index) => {
    const at = start + ((end - start) * index) / (count - 1);
    const anchor = index === 0 ? "start" : index === count - 1 ? "end" : "middle";
    return { at, text: text(Math.round(at)), anchor } as const;
  });
}

const distinct = (labels: TimeScale["labels"]) => new Set(labels.map((label) => label.text)).size === labels.length;

// Up to one label per 90 px (2 to 6), as dates over more than two days, else as times. No two
// labels read the same: fewer labels are drawn until they differ, and two that still read the
// same (a span of whole days) carry their date as well.
export function timeScale(first: number, last: number, plotWidth: number): TimeScale {
  let start = first;
  let end = last;
  if (end - start < CLOSE_TIMES_SECONDS) {
    start -= TIME_PAD_SECONDS;
    end += TIME_PAD_SECONDS;
  }
  const text = end - start > 2 * DAY_SECONDS ? dayMonth : hourMinute;
  for (let count = Math.min(6, Math.max(2, Math.floor(plotWidth / LABEL_SPACING_PX))); count > 2; count -= 1) {
    const labels = timeLabels(start, end, count, text);
    if (distinct(labels)) return { start, end, labels };
  }
  const two = timeLabels(start, end, 2, text);
  return { start, end, labels: distinct(two) ? two : timeLabels(start, end, 2, dayAndTime) };
}

export interface LabelBox {
  x: number;
  y: number;
  anchor: "start" | "end";
}

// The width a label of the chart's 10 px semibold figures takes, rounded up.
export const labelWidth = (text: string) => Math.ceil(text.length * AXIS_CHAR_PX);
export const LABEL_HEIGHT = 12;

const spans = (box: LabelBox, width: number): [number, number] =>
  box.anchor === "end" ? [box.x - width, box.x] : [box.x, box.x + width];

function overlaps(a: LabelBox, aWidth: number, b: LabelBox, bWidth: number): boolean {
  const [aLeft, aRight] = spans(a, aWidth);
  const [bLeft, bRight] = spans(b, bWidth);
  return aLeft < bRight && bLeft < aRight && Math.abs(a.y - b.y) < LABEL_HEIGHT;
}

// Where the last point's price and the average's label are written (their baselines). The price
// sits just left of and above its point, below it when the top is too near; the average's label
// at the plot's right end above its line, moved to the left end (or below its line) when the
// price would cover it.
export function placeLabels(
  point: { x: number; y: number },
  pointText: string,
  average: { y: number; text: string } | null,
  plot: { left: number; right: number; top: number; bottom: number },
): { point: LabelBox; average: LabelBox | null } {
  const pointWidth = labelWidth(pointText);
  const above = point.y - 8;
  const pointBox: LabelBox = {
    x: Math.max(point.x - 6, plot.left + pointWidth),
    y: above - LABEL_HEIGHT < 0 ? point.y + 16 : above,
    anchor: "end",
  };
  if (average === null) return { point: pointBox, average: null };
  const averageWidth = labelWidth(average.text);
  const candidates: LabelBox[] = [
    { x: plot.right, y: average.y - 4, anchor: "end" },
    { x: plot.left + 4, y: average.y - 4, anchor: "start" },
    { x: plot.right, y: average.y + 12, anchor: "end" },
    { x: plot.left + 4, y: average.y + 12, anchor: "start" },
  ];
  const inside = (box: LabelBox) => box.y - LABEL_HEIGHT >= 0 && box.y <= plot.bottom + 4;
  const free = candidates.find((box) => inside(box) && !overlaps(box, averageWidth, pointBox, pointWidth));
  return { point: pointBox, average: free ?? candidates[1]! };
}

// The drawing's accessible name. Lowest and highest are compared as integers, the earliest point
// winning a tie.
export function chartSummary(points: PriceHistoryPoint[], average: string | null): string {
  let lowest = points[0]!;
  let highest = points[0]!;
  let low = toAmount(lowest.price);
  let high = low;
  for (const point of points) {
    const amount = toAmount(point.price);
    if (amount < low) [lowest, low] = [point, amount];
    if (amount > high) [highest, high] = [point, amount];
  }
  const price = (value: string) => formatPrice(value, { unit: false });
  return kitTexts.book.chartSummary(
    points.length,
    formatDateTime(points[0]!.at),
    formatDateTime(points[points.length - 1]!.at),
    price(lowest.price),
    price(highest.price),
    price(points[points.length - 1]!.price),
    average === null ? null : price(average),
  );
}

// The point whose horizontal position is nearest, the earliest on a tie.
export function nearestPoint(xs: ArrayLike<number>, x: number): number {
  let best = 0;
  for (let index = 1; index < xs.length; index += 1) {
    if (Math.abs(xs[index]! - x) < Math.abs(xs[best]! - x)) best = index;
  }
  return best;
}

// Which points the line is drawn through. Up to `2 × columns` points every point is drawn; above
// that the points are grouped by the whole pixel column they fall in, and each column keeps its
// first, lowest, highest and last point, in their order. The drawn line then covers exactly the
// pixels the full line would, at a few points per pixel, however long the history is. Nothing is
// averaged: every drawn point is a real match.
export function drawnPoints(xs: ArrayLike<number>, ys: ArrayLike<number>, columns: number): number[] {
  const count = xs.length;
  const all = () => Array.from({ length: count }, (_, index) => index);
  if (count <= 2 * Math.max(1, columns)) return all();
  const kept: number[] = [];
  let column = Number.NaN;
  let first = 0;
  let lowest = 0;
  let highest = 0;
  let last = 0;
  const flush = () => {
    const picked = [first, lowest, highest, last].sort((a, b) => a - b);
    for (let index = 0; index < picked.length; index += 1) {
      if (index === 0 || picked[index] !== picked[index - 1]) kept.push(picked[index]!);
    }
  };
  for (let index = 0; index < count; index += 1) {
    const here = Math.floor(xs[index]!);
    if (here !== column) {
      if (index > 0) flush();
      column = here;
      first = lowest = highest = last = index;
      continue;
    }
    // Screen coordinates: a lower price has the larger y.
    if (ys[index]! > ys[lowest]!) lowest = index;
    if (ys[index]! < ys[highest]!) highest = index;
    last = index;
  }
  flush();
  return kept;
}
