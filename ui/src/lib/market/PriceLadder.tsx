// The order book as one ladder: provider offers above the spread line, waiting orders below, each
// with a depth bar; the host's own offer and the orders it takes now are marked.
import { formatBytes, formatDuration, formatPrice, shorten } from "../format";
import type { BookOffer, OpenOrder, OwnOffer } from "../node/views";
import { kitTexts } from "../texts";
import { ladderRows } from "./ladder";

const t = kitTexts.book;
const MISSING = "—";

export interface PriceLadderProps {
  offers: BookOffer[];
  openOrders: OpenOrder[];
  periodLen: number;
  rows?: number;
  own?: OwnOffer | null;
}

const price = (value: string) => formatPrice(value, { unit: false });
const depth = (share: number) => ({ "--depth": `${Math.round(share * 1000) / 10}%` });

export function PriceLadder({ offers, openOrders, periodLen, rows = 6, own = null }: PriceLadderProps) {
  const ladder = ladderRows(offers, openOrders, rows, own);
  const askRow = (offer: BookOffer, mine: boolean) => (
    <tr
      key={offer.provider}
      class={["row", "ask", mine ? "mine" : "", offer.auto_match ? "" : "paused"].filter(Boolean).join(" ")}
      data-testid="ladder-ask"
      data-mine={mine ? "" : undefined}
      title={shorten(offer.provider)}
      style={depth(offer.capacity_bytes / ladder.askDepthMax)}
    >
      <td class="p num">
        {price(offer.price)}
        {mine ? (
          <span class="you" title={t.yourOffer}>
            {t.you}
          </span>
        ) : null}
        {offer.auto_match ? null : <span class="tag">{kitTexts.paused}</span>}
      </td>
      <td class="num">{formatBytes(offer.capacity_bytes)}</td>
      <td class="num">{formatDuration(offer.max_duration * periodLen)}</td>
    </tr>
  );
  return (
    <div class="ladder-wrap">
      <table class="ladder" data-testid="order-ladder" aria-label={t.ladderCaption}>
        <thead>
          <tr class="head">
            <th scope="col">{kitTexts.price}</th>
            <th scope="col">{t.size}</th>
            <th scope="col">{kitTexts.duration}</th>
          </tr>
        </thead>
        <tbody>
          {ladder.ownAbove ? (
            <>
              {askRow(ladder.ownAbove, true)}
              <tr class="gap" title={t.moreOffers}>
                <td colSpan={3}>⋯</td>
              </tr>
            </>
          ) : null}
          {ladder.asks.length === 0 ? (
            <tr class="empty">
              <td colSpan={3}>{kitTexts.noOffers}</td>
            </tr>
          ) : (
            ladder.asks.map(({ offer, mine }) => askRow(offer, mine))
          )}
          <tr class="spread" data-testid="ladder-spread">
            <td colSpan={3}>
              {t.spread(ladder.bestOffer === null ? MISSING : price(ladder.bestOffer), ladder.bestOrder === null ? MISSING : price(ladder.bestOrder))}
            </td>
          </tr>
          {ladder.bids.length === 0 ? (
            <tr class="empty">
              <td colSpan={3}>{kitTexts.noOrders}</td>
            </tr>
          ) : (
            ladder.bids.map(({ order, takes }) => (
              <tr
                key={order.order_id}
                class={takes ? "row bid takes" : "row bid"}
                data-testid="ladder-bid"
                data-takes={takes ? "" : undefined}
                title={`#${order.order_id}`}
                style={depth((order.open_slots * order.shard_bytes) / ladder.bidDepthMax)}
              >
                <td class="p num">
                  {price(order.price)}
                  {takes ? <span class="sr-only">{t.takes}</span> : null}
                </td>
                <td class="num">{t.slotsOf(order.open_slots, formatBytes(order.shard_bytes))}</td>
                <td class="num">{formatDuration(order.duration * periodLen)}</td>
              </tr>
            ))
          )}
        </tbody>
      </table>
      {own !== null ? (
        <p class="legend">
          <span class="sw" aria-hidden="true" />
          {t.takesLegend}
        </p>
      ) : null}
    </div>
  );
}
