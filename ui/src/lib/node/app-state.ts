// What the whole interface knows about the node: its status view, the market's network parameters
// and the key figures, loaded once at start-up and kept current by the node's events. Everything
// runs on the page's one event loop; overlapping requests are ordered by when they finish.
import { computed, signal } from "@preact/signals";
import { CoreClient } from "./core";
import { latestOnly } from "./latest";
import type { KeyFigures, NetworkParams, StatusView } from "./views";

// Readers use these until the network parameters are loaded.
export const DEFAULT_PERIOD_LEN = 300;
export const KPI_DEBOUNCE_MS = 300;

export class AppState {
  readonly status = signal<StatusView | null>(null);
  readonly params = signal<NetworkParams | null>(null);
  readonly kpis = signal<KeyFigures | null>(null);
  readonly periodLen = computed(() => this.params.value?.period_len ?? DEFAULT_PERIOD_LEN);
  readonly testnet = computed(() => this.params.value?.testnet ?? false);

  private subscribed = false;
  private kpiTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly kpisAnswer = latestOnly();

  // Fetches the status view and the parameters together; a failure of either stores nothing and
  // subscribes nothing, so that a later load tries again.
  async load(): Promise<StatusView> {
    const [status, params] = await Promise.all([CoreClient.getStatus(), CoreClient.getParams()]);
    this.status.value = status;
    this.params.value = params;
    if (!this.subscribed) {
      // Set before the first subscription is awaited, so an overlapping load does not subscribe again.
      this.subscribed = true;
      await CoreClient.onStatus((view) => {
        this.status.value = view;
        this.kpisSoon();
      });
      await CoreClient.onOrderProgress(() => this.kpisSoon());
      await CoreClient.onWalletUpdated(() => this.kpisSoon());
    }
    return status;
  }

  // A burst of events costs one `get_kpis`, `delayMs` after the last of them.
  kpisSoon(delayMs = KPI_DEBOUNCE_MS): void {
    clearTimeout(this.kpiTimer);
    this.kpiTimer = setTimeout(() => {
      this.kpiTimer = undefined;
      // The key figures keep their previous value when the refresh fails.
      this.refreshKpis().catch(() => undefined);
    }, delayMs);
  }

  async refreshStatus(): Promise<StatusView> {
    const status = await CoreClient.getStatus();
    this.status.value = status;
    return status;
  }

  async refreshKpis(): Promise<void> {
    await this.kpisAnswer(CoreClient.getKpis, (kpis) => (this.kpis.value = kpis));
  }
}

export const appState = new AppState();
