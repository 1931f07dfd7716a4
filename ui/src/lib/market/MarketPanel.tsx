// The order-book side panel of the renting and hosting screens, and the full order book it opens.
// Both only read: they load when the panel is shown and when a refresh is asked for.
import "./market.css";
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { durationChoices, formatBytes, formatPrice } from "../format";
import { Button, Dialog, Icon, SegmentedControl, SelectField, type Choice } from "../kit";
import { appState } from "../node/app-state";
import type { MarketPriceSource, OrderBook, OwnOffer, PriceHistoryPoint } from "../node/views";
import { kitTexts } from "../texts";
import { marketStore } from "./client";
import { withOwnOffer } from "./ladder";
import { marketLabel, OrderBookTables } from "./OrderBookTables";
import { PriceChart } from "./PriceChart";
import { PriceLadder } from "./PriceLadder";

const t = kitTexts.book;
const LOADING = "…";
const MISSING = "—";
const UNIT = "USDG / TB·30d";
const CHART_HEIGHT = 200;
const FULL_ROWS = 100;

type View = "ladder" | "chart";

const averageOf = (book: OrderBook) => (book.market_price_source === "matched_24h" ? book.market_price : null);

function panelSource(book: OrderBook | null): string {
  const source: MarketPriceSource = book?.market_price_source ?? "none";
  if (source === "matched_24h") return t.matched24h(formatBytes(book!.matched_bytes_24h));
  return source === "lowest_offer" ? kitTexts.marketFromOffers : kitTexts.marketNone;
}

export interface BookPanelProps {
  id: string;
  book: OrderBook | null;
  history: PriceHistoryPoint[] | null;
  periodLen: number;
  own: OwnOffer | null;
  loading: boolean;
  onrefresh: () => void;
  onclose: () => void;
  onopenfull: () => void;
}

export function BookPanel({ id, book, history, periodLen, own, loading, onrefresh, onclose, onopenfull }: BookPanelProps) {
  const view = useSignal<View>("ladder");
  const views: Choice<View>[] = [
    { value: "ladder", label: t.ladder },
    { value: "chart", label: t.chart },
  ];
  const price = book?.market_price ?? null;
  return (
    <aside class="book-panel panel" id={id} aria-labelledby={`${id}-title`} data-testid="book-panel">
      <div class="head">
        <h2 id={`${id}-title`}>{t.title}</h2>
        <div class="tools">
          <Button variant="ghost" size="s" icon="refresh" aria-label={t.refresh} busy={loading} data-testid="book-panel-refresh" onClick={onrefresh} />
          <Button variant="ghost" size="s" icon="close" aria-label={t.close} data-testid="book-panel-close" onClick={onclose} />
        </div>
      </div>
      <div class="market" data-testid="book-panel-market">
        <p class="m-label">{marketLabel(book?.market_price_source ?? "none")}</p>
        <p class="m-value num">
          {price === null || book?.market_price_source === "none" ? MISSING : formatPrice(price, { unit: false })}{" "}
          <small>{UNIT}</small>
        </p>
        <p class="m-src muted">{panelSource(book)}</p>
      </div>
      <SegmentedControl value={view} options={views} label={t.view} testid="book-view" />
      {book === null ? (
        <p class="loading muted">{LOADING}</p>
      ) : view.value === "ladder" ? (
        <PriceLadder offers={book.offers} openOrders={book.open_orders} periodLen={periodLen} own={own} />
      ) : history === null ? (
        <p class="loading muted">{LOADING}</p>
      ) : (
        <PriceChart points={history} average={averageOf(book)} height={CHART_HEIGHT} />
      )}
      <button type="button" class="full link" data-testid="open-full-book" onClick={onopenfull}>
        {t.openFull}
        <Icon name="chevron" size={14} />
      </button>
    </aside>
  );
}

export interface FullBookDialogProps {
  open: Signal<boolean>;
  book: OrderBook | null;
  history: PriceHistoryPoint[] | null;
  periodLen: number;
  testnet: boolean;
  loading: boolean;
  onrefresh: () => void;
}

export function FullBookDialog({ open, book, history, periodLen, testnet, loading, onrefresh }: FullBookDialogProps) {
  const minimum = useSignal(0);
  const choices: Choice<number>[] = [
    { value: 0, label: t.anyDuration },
    ...durationChoices(periodLen, testnet).map((choice) => ({
      value: choice.value,
      label: kitTexts.durationChoice(choice),
      accent: choice.fastDemo,
    })),
  ];
  return (
    <Dialog open={open} title={t.fullTitle} width={1600} testid="full-book">
      {book ? (
        <OrderBookTables
          offers={book.offers.filter((offer) => offer.max_duration >= minimum.value)}
          openOrders={book.open_orders}
          marketPrice={book.market_price_source === "none" ? null : book.market_price}
          marketSource={book.market_price_source}
          periodLen={periodLen}
          maxRows={FULL_ROWS}
          paged
          aside={
            <>
              <span class="muted">{t.matched24h(formatBytes(book.matched_bytes_24h))}</span>
              <Button size="s" icon="refresh" busy={loading} data-testid="refresh-book" onClick={onrefresh}>
                {t.refresh}
              </Button>
            </>
          }
          middle={
            <section class="matched">
              <h3>{t.chartTitle}</h3>
              <p class="muted">{t.chartHint}</p>
              {history ? <PriceChart points={history} average={averageOf(book)} height={CHART_HEIGHT} testid="full-price-chart" /> : null}
              <div class="accepting">
                <SelectField value={minimum} options={choices} label={t.offersAccepting} testid="offers-accepting" />
              </div>
            </section>
          }
        />
      ) : null}
    </Dialog>
  );
}

// The screens' toolbar button that shows and hides the order-book panel.
export function BookToggle({ open, panelId }: { open: Signal<boolean>; panelId: string }) {
  return (
    <Button
      icon="book"
      data-testid="toggle-book"
      aria-pressed={open.value ? "true" : "false"}
      aria-controls={open.value ? panelId : undefined}
      onClick={() => (open.value = !open.value)}
    >
      {t.toggle}
    </Button>
  );
}

export interface MarketPanelProps {
  id: string;
  own?: OwnOffer | null;
  onclose: () => void;
}

// Placed by a screen while its order-book toggle is on; every showing starts with one load.
export function MarketPanel({ id, own = null, onclose }: MarketPanelProps) {
  const fullOpen = useSignal(false);
  const reload = () => {
    // A failure keeps the last content; nothing is shown.
    marketStore.load().catch(() => undefined);
  };
  // Posting, changing or withdrawing the own offer changes the book: it is read again then.
  const ownTerms = own === null ? null : JSON.stringify(own);
  useEffect(reload, [ownTerms]);
  const loaded = marketStore.book.value;
  const book = loaded === null ? null : { ...loaded, offers: withOwnOffer(loaded.offers, own) };
  return (
    <>
      <BookPanel
        id={id}
        book={book}
        history={marketStore.history.value}
        periodLen={appState.periodLen.value}
        own={own}
        loading={marketStore.loading.value}
        onrefresh={reload}
        onclose={onclose}
        onopenfull={() => (fullOpen.value = true)}
      />
      <FullBookDialog
        open={fullOpen}
        book={book}
        history={marketStore.history.value}
        periodLen={appState.periodLen.value}
        testnet={appState.testnet.value}
        loading={marketStore.loading.value}
        onrefresh={reload}
      />
    </>
  );
}
