// The matched prices over time: a line with its area, price ticks and time labels, an optional
// 24 h average line, and a point read by pointer or keyboard.
import { useSignal } from "@preact/signals";
import { useMemo } from "preact/hooks";
import { formatDateTime, formatPrice } from "../format";
import { useElementWidth } from "../kit";
import type { PriceHistoryPoint } from "../node/views";
import { kitTexts } from "../texts";
import {
  CHART_MARGIN,
  LABEL_HEIGHT,
  chartSummary,
  drawnPoints,
  labelWidth,
  nearestPoint,
  placeLabels,
  plotLeftFor,
  priceScale,
  timeScale,
  usdgOf,
  type LabelBox,
} from "./chart";

const t = kitTexts.book;
const MAX_SMALL_DOTS = 60;
const TIP_INSET = 70;

export interface PriceChartProps {
  points: PriceHistoryPoint[];
  average?: string | null;
  height?: number;
  testid?: string;
}

const fixed1 = (value: number) => value.toFixed(1);

// A label on a backing of the plot's own colour, so that the line and its area never run
// through its letters.
function Label({ box, text, class: kind }: { box: LabelBox; text: string; class: string }) {
  const width = labelWidth(text) + 6;
  const left = box.anchor === "end" ? box.x - width + 3 : box.x - 3;
  return (
    <g class={kind}>
      <rect class="label-back" x={left} y={box.y - LABEL_HEIGHT + 2} width={width} height={LABEL_HEIGHT + 2} rx={3} />
      <text x={box.x} y={box.y} text-anchor={box.anchor}>
        {text}
      </text>
    </g>
  );
}

export function PriceChart({ points, average = null, height = 180, testid = "price-chart" }: PriceChartProps) {
  if (points.length > 0) return <Plot points={points} average={average} height={height} testid={testid} />;
  return (
    <figure class="chart" data-testid={testid}>
      <p class="empty muted" data-testid={`${testid}-empty`}>
        {t.chartEmpty}
      </p>
    </figure>
  );
}

function Plot({ points, average, height, testid }: Required<PriceChartProps>) {
  const { ref, width } = useElementWidth<HTMLDivElement>();
  const selected = useSignal<number | null>(null);

  const prices = useMemo(() => Float64Array.from(points, (point) => usdgOf(point.price)), [points]);
  const scale = useMemo(() => priceScale(prices, average === null ? null : usdgOf(average)), [prices, average]);
  // The left margin grows with the price labels, so that 1,000,000 fits as 0.000001 does.
  const plotLeft = plotLeftFor(scale.labels);
  const plotRight = width - CHART_MARGIN.right;
  const plotTop = CHART_MARGIN.top;
  const plotBottom = height - CHART_MARGIN.bottom;
  // The drawing is worked out once per history and size, not on every pointer move: a history
  // can hold hundreds of thousands of matches.
  const { time, xs, ys, line, area } = useMemo(() => {
    const time = timeScale(points[0]!.at, points[points.length - 1]!.at, plotRight - plotLeft);
    const toX = (at: number) => plotLeft + ((at - time.start) / (time.end - time.start)) * (plotRight - plotLeft);
    const toY = (price: number) => plotBottom - ((price - scale.min) / (scale.max - scale.min)) * (plotBottom - plotTop);
    const xs = Float64Array.from(points, (point) => toX(point.at));
    const ys = prices.map(toY);
    const drawn = drawnPoints(xs, ys, plotRight - plotLeft);
    const line = drawn.map((index, at) => `${at === 0 ? "M" : "L"}${fixed1(xs[index]!)},${fixed1(ys[index]!)}`).join(" ");
    const area = `${line} L${fixed1(xs[xs.length - 1]!)},${fixed1(plotBottom)} L${fixed1(xs[0]!)},${fixed1(plotBottom)} Z`;
    return { time, xs, ys, line, area };
  }, [points, prices, scale, plotLeft, width, height]);
  const summary = useMemo(() => chartSummary(points, average), [points, average]);
  const x = (at: number) => plotLeft + ((at - time.start) / (time.end - time.start)) * (plotRight - plotLeft);
  const y = (price: number) => plotBottom - ((price - scale.min) / (scale.max - scale.min)) * (plotBottom - plotTop);
  const last = points.length - 1;
  const chosen = selected.value;
  const price = (value: string) => formatPrice(value, { unit: false });

  const lastText = price(points[last]!.price);
  const averageText = average === null ? null : `${t.chartAverage} ${price(average)}`;
  const labels = placeLabels(
    { x: xs[last] ?? plotRight, y: ys[last] ?? plotBottom },
    lastText,
    average === null ? null : { y: y(usdgOf(average)), text: averageText! },
    { left: plotLeft, right: plotRight, top: plotTop, bottom: plotBottom },
  );

  const onKey = (event: KeyboardEvent) => {
    const current = selected.value;
    let next: number | null = null;
    if (event.key === "ArrowRight") next = current === null ? 0 : Math.min(last, current + 1);
    else if (event.key === "ArrowLeft") next = current === null ? last : Math.max(0, current - 1);
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = last;
    if (next === null) return;
    event.preventDefault();
    selected.value = next;
  };
  const onPointer = (event: PointerEvent) => {
    const box = (event.currentTarget as Element).getBoundingClientRect();
    selected.value = nearestPoint(xs, event.clientX - box.left);
  };

  return (
    <figure class="chart" data-testid={testid}>
      <div
        ref={ref}
        class="plot"
        role="group"
        aria-label={t.chartTitle}
        tabIndex={0}
        onKeyDown={onKey}
        onPointerMove={onPointer}
        onPointerLeave={() => (selected.value = null)}
        onBlur={() => (selected.value = null)}
      >
        <svg width={width} height={height} role="img" aria-label={summary} data-points={points.length}>
          {width > 0 ? (
            <>
              <g class="grid">
                {scale.ticks.map((tick, index) => (
                  <g key={tick}>
                    <line x1={plotLeft} x2={plotRight} y1={y(tick)} y2={y(tick)} />
                    <text class="axis" x={plotLeft - 6} y={y(tick)} text-anchor="end" dominant-baseline="middle">
                      {scale.labels[index]}
                    </text>
                  </g>
                ))}
              </g>
              <g class="axis time">
                {time.labels.map((label) => (
                  <text key={label.at} x={x(label.at)} y={height - 6} text-anchor={label.anchor}>
                    {label.text}
                  </text>
                ))}
              </g>
              <path class="area" d={area} />
              <path class="line" d={line} data-testid={`${testid}-line`} />
              {average !== null ? (
                <g class="ref" data-testid={`${testid}-average`}>
                  <line x1={plotLeft} x2={plotRight} y1={y(usdgOf(average))} y2={y(usdgOf(average))} />
                  <Label class="ref-label" box={labels.average!} text={averageText!} />
                </g>
              ) : null}
              {points.length <= MAX_SMALL_DOTS
                ? Array.from(xs, (px, index) => <circle class="dot" key={index} cx={px} cy={ys[index]} r={2.5} />)
                : null}
              <circle class="end" cx={xs[last]} cy={ys[last]} r={4} />
              <Label class="end-label" box={labels.point} text={lastText} />
              {chosen !== null ? (
                <g class="hover">
                  <line class="cross" x1={xs[chosen]} x2={xs[chosen]} y1={plotTop} y2={plotBottom} />
                  <circle cx={xs[chosen]} cy={ys[chosen]} r={5} />
                </g>
              ) : null}
            </>
          ) : null}
        </svg>
        {chosen !== null && width > 0 ? (
          <div
            class="tip"
            data-testid={`${testid}-tip`}
            style={{
              left: `${Math.min(Math.max(xs[chosen]!, TIP_INSET), width - TIP_INSET)}px`,
              top: `${Math.max(ys[chosen]! - 10, 0)}px`,
            }}
          >
            <strong>{price(points[chosen]!.price)}</strong>
            <span>{formatDateTime(points[chosen]!.at)}</span>
          </div>
        ) : null}
      </div>
      <figcaption class="legend">
        <span class="key">
          <span class="k-line" aria-hidden="true" />
          {t.chartLine}
        </span>
        {average !== null ? (
          <span class="key">
            <span class="k-ref" aria-hidden="true" />
            {t.chartAverage}
          </span>
        ) : null}
        <span class="sr-only">{t.chartKeys}</span>
      </figcaption>
      <p class="sr-only" aria-live="polite" data-testid={`${testid}-live`}>
        {chosen !== null ? `${formatPrice(points[chosen]!.price)}, ${formatDateTime(points[chosen]!.at)}` : ""}
      </p>
    </figure>
  );
}
