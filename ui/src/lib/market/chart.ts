// The geometry of the price chart: its price ticks, its time labels and the summary that names it.
// Prices are drawn as USDG in floating point; every text of an amount comes from the exact
// decimal value.
import { DAY_SECONDS, formatDate, formatDateTime, formatPrice, formatTime, toAmount } from "../format";
import type { PriceHistoryPoint } from "../node/views";
import { kitTexts } from "../texts";

export const CHART_MARGIN = { left: 40, right: 12, top: 14, bottom: 22 } as const;
const FLAT_RANGE = 1e-9;
const STEP_SLACK = 1e-9;
const CLOSE_TIMES_SECONDS = 60;
const TIME_PAD_SECONDS = 1_800;
const LABEL_SPACING_PX = 90;

const round6 = (value: number) => Number(value.toFixed(6));

export const usdgOf = (price: string) => Number(price) / 1e6;

export interface PriceScale {
  min: number;
  max: number;
  step: number;
  ticks: number[];
  labels: string[];
}

// About three simple steps (1, 2, 2.5, 5 or 10 times a power of ten) over the range, which is
// then widened outward to whole steps.
export function priceScale(prices: ArrayLike<number>, extra: number | null = null): PriceScale {
  let low = extra ?? Infinity;
  let high = extra ?? -Infinity;
  // A loop, not a spread into Math.min: a long history would overflow the call's arguments.
  for (let index = 0; index < prices.length; index += 1) {
    const price = prices[index]!;
    if (price < low) low = price;
    if (price > high) high = price;
  }
  if (high - low < FLAT_RANGE) {
    low -= Math.max(0.05, Math.abs(low) * 0.05);
    high += Math.max(0.05, Math.abs(high) * 0.05);
  }
  const third = (high - low) / 3;
  const magnitude = 10 ** Math.floor(Math.log10(third));
  const f = third / magnitude;
  const step = magnitude * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10);
  // A bound that is already a whole step stays put, whatever the division's rounding says.
  const min = round6(Math.floor(low / step + STEP_SLACK) * step);
  const max = round6(Math.ceil(high / step - STEP_SLACK) * step);
  const ticks: number[] = [];
  for (let index = 0; min + index * step <= max + step / 1e6; index += 1) {
    ticks.push(round6(min + index * step));
  }
  const decimals = step < 0.1 ? 2 : step < 1 ? 1 : 0;
  return { min, max, step, ticks, labels: ticks.map((tick) => tick.toFixed(decimals)) };
}

export interface TimeScale {
  start: number;
  end: number;
  labels: { at: number; text: string; anchor: "start" | "middle" | "end" }[];
}

export function timeScale(first: number, last: number, plotWidth: number): TimeScale {
  let start = first;
  let end = last;
  if (end - start < CLOSE_TIMES_SECONDS) {
    start -= TIME_PAD_SECONDS;
    end += TIME_PAD_SECONDS;
  }
  const count = Math.min(6, Math.max(2, Math.floor(plotWidth / LABEL_SPACING_PX)));
  const byDate = end - start > 2 * DAY_SECONDS;
  const labels = Array.from({ length: count }, (_, index) => {
    const at = start + ((end - start) * index) / (count - 1);
    const seconds = Math.round(at);
    const text = byDate ? formatDate(seconds).split(" ").slice(0, 2).join(" ") : formatTime(seconds).split(" ")[0]!;
    const anchor = index === 0 ? "start" : index === count - 1 ? "end" : "middle";
    return { at, text, anchor } as const;
  });
  return { start, end, labels };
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
