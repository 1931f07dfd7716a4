// The four key-figure cards at the top of the renting and hosting screens.
import { useEffect } from "preact/hooks";
import { DAY_SECONDS, formatDate, formatPrice, formatTime, formatUsdg } from "../format";
import { KpiCard, KpiRow } from "../kit";
import { appState } from "../node/app-state";
import type { KeyFigures, MarketPriceSource, StatusView } from "../node/views";
import { texts } from "../texts";

type KpiCardProps = Parameters<typeof KpiCard>[0];

const LOADING = "…";
const MISSING = "—";
const t = texts.kpi;

// The next check as a time of day within a day of now (a past one included), else as a date.
function nextCheckText(nextCheck: number | null, nowSeconds: number): string | null {
  if (nextCheck === null) return null;
  return nextCheck - nowSeconds < DAY_SECONDS ? formatTime(nextCheck) : formatDate(nextCheck);
}

// The node card's word: the endpoint's state when it turns the node away, else online or not.
function nodeText(kpis: KeyFigures | null): string {
  if (kpis === null) return LOADING;
  if (kpis.endpoint === "refusing") return t.endpointRefusing;
  if (kpis.endpoint === "not_answering") return t.endpointNotAnswering;
  return kpis.online ? t.online : t.offline;
}

function marketCard(kpis: KeyFigures | null): KpiCardProps {
  const price = kpis?.market_price ?? null;
  const source: MarketPriceSource = kpis?.market_price_source ?? (price !== null ? "matched_24h" : "none");
  const sub =
    kpis === null ? t.marketSub : source === "lowest_offer" ? t.marketLowestSub : source === "none" ? t.marketNoneSub : t.marketSub;
  return {
    testid: "kpi-market",
    label: source === "lowest_offer" ? t.marketLowest : t.market,
    icon: "book",
    value: price !== null && source !== "none" ? `${formatPrice(price, { unit: false })} USDG` : MISSING,
    sub,
  };
}

export function kpiCards(mode: string, kpis: KeyFigures | null, status: StatusView | null, nowSeconds: number): KpiCardProps[] {
  const node: KpiCardProps = {
    testid: "kpi-node",
    label: t.node,
    icon: "activity",
    tone: kpis?.online ? "ok" : "danger",
    value: nodeText(kpis),
    sub: kpis && status ? t.peers(kpis.peers, nextCheckText(status.next_check, nowSeconds)) : undefined,
  };
  if (mode === "host") {
    return [
      node,
      marketCard(kpis),
      {
        testid: "kpi-active", label: t.active, icon: "host",
        value: kpis ? String(kpis.active_contracts_provider) : LOADING, sub: t.activeHostSub,
      },
      {
        testid: "kpi-earned", label: t.earned, icon: "coin", accent: "sun",
        value: kpis ? formatUsdg(kpis.total_earned) : LOADING,
        sub: kpis ? t.earnedSub(formatUsdg(kpis.total_speed_reward)) : undefined,
      },
    ];
  }
  return [
    node,
    marketCard(kpis),
    {
      testid: "kpi-active", label: t.active, icon: "rent",
      value: kpis ? String(kpis.active_contracts_renter) : LOADING,
      sub: kpis ? t.activeRenterSub(kpis.active_files) : undefined,
    },
    {
      testid: "kpi-spent", label: t.spent, icon: "coin", accent: "sun",
      value: kpis ? formatUsdg(kpis.total_spent) : LOADING,
      sub: kpis ? t.spentSub(formatUsdg(kpis.total_compensated)) : undefined,
    },
  ];
}

export function KpiStrip({ mode }: { mode: "rent" | "host" }) {
  useEffect(() => {
    // A failed refresh leaves the figures as they were.
    appState.refreshKpis().catch(() => undefined);
  }, [mode]);
  const cards = kpiCards(mode, appState.kpis.value, appState.status.value, Math.floor(Date.now() / 1000));
  return (
    <KpiRow>
      {cards.map((card) => (
        <KpiCard {...card} key={card.testid} />
      ))}
    </KpiRow>
  );
}
