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
export function priceScale(prices: number[]): PriceScale {
  let low = Math.min(...prices);
  let high = Math.max(...prices);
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
  for (const point of points) {
    if (toAmount(point.price) < toAmount(lowest.price)) lowest = point;
    if (toAmount(point.price) > toAmount(highest.price)) highest = point;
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
export function nearestPoint(xs: number[], x: number): number {
  let best = 0;
  for (let index = 1; index < xs.length; index += 1) {
    if (Math.abs(xs[index]! - x) < Math.abs(xs[best]! - x)) best = index;
  }
  return best;
}
