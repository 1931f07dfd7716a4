// The hosting state and the storage contracts held, shared by the frame (its alert badge), the
// hosting screen and the onboarding page. It lives as long as the page and is never reset.
import { signal } from "@preact/signals";
import type { HostContractRow, HostState, LastProof, StatusView } from "../node/views";
import { latestOnly } from "../node/latest";
import { HostClient } from "./client";

// Whether hosting is on, whether it waits for the wallet, whether the offer takes part in
// automatic matching and the last check, as the status and the hosting state both tell it.
const hosting = (
  enabled: boolean | undefined,
  paused: string | null | undefined,
  autoMatch: boolean | null | undefined,
  last: LastProof | null | undefined,
) => JSON.stringify([enabled ?? null, paused ?? null, autoMatch ?? null, last ? [last.period, last.step, last.at, last.ok, last.sent] : null]);
const statusHosting = (status: StatusView) =>
  hosting(status.hosting_enabled, status.hosting_paused, status.offer_auto_match, status.last_proof);
const stateHosting = (state: HostState) => hosting(state.enabled, state.paused, state.offer?.auto_match, state.last_proof);

export class HostStore {
  readonly state = signal<HostState | null>(null);
  readonly contracts = signal<HostContractRow[]>([]);
  // Whether a list of the contracts has come yet: an empty one before says nothing of them.
  readonly contractsLoaded = signal(false);
  private subscribed = false;
  // The hosting part of the last status heard; none before the first.
  private lastTold: string | null = null;
  private readonly stateAnswer = latestOnly();
  private readonly contractsAnswer = latestOnly();

  // Both refreshes together; the first load that succeeds subscribes to the events, whose
  // payloads only say that something changed: an alert brings the hosting state again, a contract
  // both the contracts and the state (the space it takes, the collateral locked), and a status
  // whose hosting part changed (on, off, paused for the wallet, the offer in or out of automatic
  // matching, a newer check proven or missed) the state. A failure subscribes nothing, so a later load tries again.
  async load(): Promise<void> {
    await Promise.all([this.refresh(), this.refreshContracts()]);
    if (this.subscribed) return;
    // Set before the first subscription is awaited, so that an overlapping load does not subscribe again.
    this.subscribed = true;
    await HostClient.onAlert(() => void this.refresh().catch(() => undefined));
    await HostClient.onContract(() => void Promise.all([this.refresh(), this.refreshContracts()]).catch(() => undefined));
    await HostClient.onStatus((status) => {
      // Only a change brings the state again; the first status is held to the state just read.
      const told = statusHosting(status);
      const state = this.state.value;
      const before = this.lastTold ?? (state ? stateHosting(state) : null);
      this.lastTold = told;
      if (told !== before) void this.refresh().catch(() => undefined);
    });
  }

  async refresh(): Promise<void> {
    await this.stateAnswer(HostClient.getState, (state) => (this.state.value = state));
  }

  async refreshContracts(): Promise<void> {
    await this.contractsAnswer(HostClient.listContracts, (contracts) => {
      this.contracts.value = contracts;
      this.contractsLoaded.value = true;
    });
  }
}

export const hostStore = new HostStore();
