// The market view's command wrapper and its one store: the order book and the matched-price
// history, kept for the page's life so that a reopened panel shows the last data at once.
import { signal } from "@preact/signals";
import { getNodeClient } from "../node/client";
import type { OrderBook, PriceHistoryPoint } from "../node/views";

export const MarketClient = {
  // The view asks for no minimum duration, so the record travels empty.
  get: () => getNodeClient().call("get_order_book", { min_duration: undefined }),
  history: () => getNodeClient().call("get_price_history"),
};

export class MarketStore {
  readonly book = signal<OrderBook | null>(null);
  readonly history = signal<PriceHistoryPoint[] | null>(null);
  readonly loading = signal(false);
  private running = 0;
  private latest = 0;

  // Both fetches together; they are stored only when both arrived, and a failure of either keeps
  // what was shown before. Of overlapping loads only the last one started is stored, and the
  // store is loading until every one has ended.
  async load(): Promise<void> {
    const request = (this.latest += 1);
    this.running += 1;
    this.loading.value = true;
    try {
      const [book, history] = await Promise.all([MarketClient.get(), MarketClient.history()]);
      if (request !== this.latest) return;
      this.book.value = book;
      this.history.value = history;
    } finally {
      this.running -= 1;
      this.loading.value = this.running > 0;
    }
  }
}

export const marketStore = new MarketStore();
