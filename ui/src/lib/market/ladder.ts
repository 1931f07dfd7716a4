// Which rows the price ladder shows: the cheapest asks with the host's own offer, the best prices
// around the spread, and the bids.
import { offerTakesOrder, toAmount } from "../format";
import type { BookOffer, OpenOrder, OwnOffer } from "../node/views";

export interface AskRow {
  offer: BookOffer;
  mine: boolean;
}

export interface LadderRows {
  // Highest price at the top, the cheapest just above the spread.
  asks: AskRow[];
  // The own offer when it is on the book but not among the shown asks; drawn above everything.
  ownAbove: BookOffer | null;
  bids: { order: OpenOrder; takes: boolean }[];
  bestOffer: string | null;
  bestOrder: string | null;
  askDepthMax: number;
  bidDepthMax: number;
}

// The largest of the values, and at least `floor`; a loop, so that any number of rows will do.
export function largest(values: Iterable<number>, floor = 1): number {
  let max = floor;
  for (const value of values) if (value > max) max = value;
  return max;
}

export const isOwn = (offer: BookOffer, own: OwnOffer | null) =>
  own !== null && offer.provider.toLowerCase() === own.provider.toLowerCase();

// The book's offers with the host's own in its place by price (then by posting time) when the
// node's book does not list it: the node lists only offers that match automatically, and the own
// offer is on the chain whether it does or not, so the host always finds it.
export function withOwnOffer(offers: BookOffer[], own: OwnOffer | null): BookOffer[] {
  if (own === null || offers.some((offer) => isOwn(offer, own))) return offers;
  const { used_bytes: _held, ...entry } = own;
  const price = toAmount(own.price);
  const at = offers.findIndex((offer) => {
    const other = toAmount(offer.price);
    return other > price || (other === price && offer.posted_at > own.posted_at);
  });
  return at < 0 ? [...offers, entry] : [...offers.slice(0, at), entry, ...offers.slice(at)];
}

export function ladderRows(offers: BookOffer[], openOrders: OpenOrder[], rows: number, own: OwnOffer | null): LadderRows {
  const shown = offers.slice(0, rows);
  const ownIndex = offers.findIndex((offer) => isOwn(offer, own));
  const ownAbove = ownIndex >= rows ? offers[ownIndex]! : null;
  const asks = shown.map((offer) => ({ offer, mine: isOwn(offer, own) })).reverse();
  const bids = openOrders.slice(0, rows).map((order) => ({ order, takes: own !== null && offerTakesOrder(own, order) }));
  const capacities = [...shown, ...(ownAbove ? [ownAbove] : [])].map((offer) => offer.capacity_bytes);
  return {
    asks,
    ownAbove,
    bids,
    bestOffer: offers.find((offer) => offer.auto_match)?.price ?? null,
    bestOrder: openOrders[0]?.price ?? null,
    askDepthMax: largest(capacities),
    bidDepthMax: largest(bids.map(({ order }) => order.open_slots * order.shard_bytes)),
  };
}
