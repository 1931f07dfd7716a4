// The full order book: the market line, then the provider offers and the waiting orders side by
// side, each price with a depth bar against every row passed in. A side longer than its rows can
// be paged through, so that a market of any size draws one page of rows at a time.
import { useSignal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { formatBytes, formatDuration, formatPrice, shorten } from "../format";
import type { BookOffer, MarketPriceSource, OpenOrder } from "../node/views";
import { Button } from "../kit";
import { kitTexts } from "../texts";
import { largest } from "./ladder";

const MISSING = "—";

export function marketLabel(source: MarketPriceSource): string {
  return source === "lowest_offer" ? kitTexts.marketLowestOffer : kitTexts.marketPrice;
}

export interface OrderBookTablesProps {
  offers: BookOffer[];
  openOrders: OpenOrder[];
  marketPrice: string | null;
  marketSource: MarketPriceSource;
  periodLen: number;
  maxRows?: number;
  // Whether the rows after the first `maxRows` can be paged to.
  paged?: boolean;
  aside?: ComponentChildren;
  middle?: ComponentChildren;
}

const fullSource: Record<MarketPriceSource, string> = {
  matched_24h: kitTexts.marketFromMatches,
  lowest_offer: kitTexts.marketFromOffers,
  none: kitTexts.marketNone,
};

const share = (value: number, max: number) => ({ width: `${Math.round((value / Math.max(1, max)) * 1000) / 10}%` });

// One page of `rows` rows out of `total`, with the page kept inside the list when it shrinks.
function usePage(total: number, rows: number) {
  const page = useSignal(0);
  const pages = Math.max(1, Math.ceil(total / rows));
  const current = Math.min(page.value, pages - 1);
  return {
    start: current * rows,
    end: Math.min(total, (current + 1) * rows),
    current,
    pages,
    go: (to: number) => (page.value = Math.max(0, Math.min(pages - 1, to))),
  };
}

function Pager({ total, page, testid }: { total: number; page: ReturnType<typeof usePage>; testid: string }) {
  if (page.pages <= 1) return null;
  return (
    <div class="pager" data-testid={testid}>
      <span class="muted num" data-testid={`${testid}-range`}>
        {kitTexts.book.pageRange(page.start + 1, page.end, total)}
      </span>
      <Button
        variant="ghost"
        size="s"
        icon="chevron"
        class="prev"
        aria-label={kitTexts.book.pagePrevious}
        disabled={page.current === 0}
        data-testid={`${testid}-previous`}
        onClick={() => page.go(page.current - 1)}
      />
      <Button
        variant="ghost"
        size="s"
        icon="chevron"
        aria-label={kitTexts.book.pageNext}
        disabled={page.current === page.pages - 1}
        data-testid={`${testid}-next`}
        onClick={() => page.go(page.current + 1)}
      />
    </div>
  );
}

export function OrderBookTables({
  offers,
  openOrders,
  marketPrice,
  marketSource,
  periodLen,
  maxRows = 12,
  paged = false,
  aside,
  middle,
}: OrderBookTablesProps) {
  const largestCapacity = largest(offers.map((offer) => offer.capacity_bytes));
  const largestOpen = largest(openOrders.map((order) => order.open_slots));
  const offerPage = usePage(paged ? offers.length : Math.min(offers.length, maxRows), maxRows);
  const orderPage = usePage(paged ? openOrders.length : Math.min(openOrders.length, maxRows), maxRows);
  return (
    <div class="book" data-testid="order-book">
      <div class="market" data-testid="market-price">
        <div>
          <p class="m-label">{marketLabel(marketSource)}</p>
          <p class="m-value num">{marketPrice === null ? MISSING : formatPrice(marketPrice)}</p>
          <p class="m-src muted">{fullSource[marketSource] ?? kitTexts.marketNone}</p>
        </div>
        {aside ? <div class="m-aside">{aside}</div> : null}
      </div>
      {middle}
      <div class="sides">
        <section class="side panel">
          <h3>{kitTexts.offers}</h3>
          <p class="muted">{kitTexts.offersHint}</p>
          <table class="table">
            <caption class="sr-only">{kitTexts.offers}</caption>
            <thead>
              <tr>
                <th scope="col">{kitTexts.price}</th>
                <th scope="col" class="r">{kitTexts.capacity}</th>
                <th scope="col" class="r">{kitTexts.maxDuration}</th>
                <th scope="col" class="r">{kitTexts.provider}</th>
              </tr>
            </thead>
            <tbody>
              {offers.length === 0 ? (
                <tr class="empty-row">
                  <td colSpan={4}>{kitTexts.noOffers}</td>
                </tr>
              ) : (
                offers.slice(offerPage.start, offerPage.end).map((offer) => (
                  <tr key={offer.provider} class={offer.auto_match ? "ask" : "ask paused"} data-testid="offer-row">
                    <td class="price num">
                      <span class="depth" style={share(offer.capacity_bytes, largestCapacity)} aria-hidden="true" />
                      {formatPrice(offer.price, { unit: false })}
                      {offer.auto_match ? null : (
                        <span class="tag" title={`${kitTexts.autoMatch}: ${kitTexts.off}`}>
                          {kitTexts.paused}
                        </span>
                      )}
                    </td>
                    <td class="r num">{formatBytes(offer.capacity_bytes)}</td>
                    <td class="r num">{formatDuration(offer.max_duration * periodLen)}</td>
                    <td class="r num mono">{shorten(offer.provider)}</td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
          <Pager total={offers.length} page={offerPage} testid="offers-pager" />
        </section>
        <section class="side panel">
          <h3>{kitTexts.openOrders}</h3>
          <p class="muted">{kitTexts.openOrdersHint}</p>
          <table class="table">
            <caption class="sr-only">{kitTexts.openOrders}</caption>
            <thead>
              <tr>
                <th scope="col">{kitTexts.price}</th>
                <th scope="col">{kitTexts.slotsOpen}</th>
                <th scope="col">{kitTexts.shard}</th>
                <th scope="col">{kitTexts.duration}</th>
              </tr>
            </thead>
            <tbody>
              {openOrders.length === 0 ? (
                <tr class="empty-row">
                  <td colSpan={4}>{kitTexts.noOrders}</td>
                </tr>
              ) : (
                openOrders.slice(orderPage.start, orderPage.end).map((order) => (
                  <tr key={order.order_id} class="bid" data-testid="open-order-row">
                    <td class="price num">
                      <span class="depth" style={share(order.open_slots, largestOpen)} aria-hidden="true" />
                      {formatPrice(order.price, { unit: false })}
                    </td>
                    <td class="num">{`${order.open_slots} / ${order.total_slots}`}</td>
                    <td class="num">{formatBytes(order.shard_bytes)}</td>
                    <td class="num">{formatDuration(order.duration * periodLen)}</td>
                  </tr>
                ))
              )}
            </tbody>
          </table>
          <Pager total={openOrders.length} page={orderPage} testid="orders-pager" />
        </section>
      </div>
    </div>
  );
}
