// The hosting state and the storage contracts held, shared by the frame (its alert badge), the
// hosting screen and the onboarding page. It lives as long as the page and is never reset.
import { signal } from "@preact/signals";
import type { HostContractRow, HostState, StatusView } from "../node/views";
import { latestOnly } from "../node/latest";
import { HostClient } from "./client";

// Whether hosting is on and whether it waits for the wallet, as the status and the hosting state
// both tell it.
const hosting = (enabled: boolean | undefined, paused: string | null | undefined) =>
  JSON.stringify([enabled ?? null, paused ?? null]);
const statusHosting = (status: StatusView) => hosting(status.hosting_enabled, status.hosting_paused);
const stateHosting = (state: HostState) => hosting(state.enabled, state.paused);

export class HostStore {
  readonly state = signal<HostState | null>(null);
  readonly contracts = signal<HostContractRow[]>([]);
  private subscribed = false;
  private lastHosting: string | null = null;
  private readonly stateAnswer = latestOnly();
  private readonly contractsAnswer = latestOnly();

  // Both refreshes together; the first load that succeeds subscribes to the events, whose
  // payloads only say that something changed: an alert brings the hosting state again, a contract
  // both the contracts and the state (the space it takes, the collateral locked), and a status
  // whose hosting part changed (on, off, paused for the wallet) the state. A failure subscribes
  // nothing, so a later load tries again.
  async load(): Promise<void> {
    await Promise.all([this.refresh(), this.refreshContracts()]);
    if (this.subscribed) return;
    // Set before the first subscription is awaited, so that an overlapping load does not subscribe again.
    this.subscribed = true;
    await HostClient.onAlert(() => void this.refresh().catch(() => undefined));
    await HostClient.onContract(() => void Promise.all([this.refresh(), this.refreshContracts()]).catch(() => undefined));
    await HostClient.onStatus((status) => {
      // A status that agrees with the hosting state shown brings nothing new.
      const told = statusHosting(status);
      if (told === this.lastHosting) return;
      this.lastHosting = told;
      void this.refresh().catch(() => undefined);
    });
  }

  async refresh(): Promise<void> {
    await this.stateAnswer(HostClient.getState, (state) => {
      this.state.value = state;
      this.lastHosting = stateHosting(state);
    });
  }

  async refreshContracts(): Promise<void> {
    await this.contractsAnswer(HostClient.listContracts, (contracts) => (this.contracts.value = contracts));
  }
}

export const hostStore = new HostStore();
