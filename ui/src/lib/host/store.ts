// The hosting state and the storage contracts held, shared by the frame (its alert badge), the
// hosting screen and the onboarding page. It lives as long as the page and is never reset.
import { signal } from "@preact/signals";
import type { HostContractRow, HostState } from "../node/views";
import { latestOnly } from "../node/latest";
import { HostClient } from "./client";

export class HostStore {
  readonly state = signal<HostState | null>(null);
  readonly contracts = signal<HostContractRow[]>([]);
  private subscribed = false;
  private readonly stateAnswer = latestOnly();
  private readonly contractsAnswer = latestOnly();

  // Both refreshes together; the first load that succeeds subscribes to the two events, whose
  // payloads only say that something changed. A failure subscribes nothing, so a later load
  // tries again.
  async load(): Promise<void> {
    await Promise.all([this.refresh(), this.refreshContracts()]);
    if (this.subscribed) return;
    // Set before the first subscription is awaited, so that an overlapping load does not subscribe again.
    this.subscribed = true;
    await HostClient.onAlert(() => void this.refresh().catch(() => undefined));
    await HostClient.onContract(() => void this.refreshContracts().catch(() => undefined));
  }

  async refresh(): Promise<void> {
    await this.stateAnswer(HostClient.getState, (state) => (this.state.value = state));
  }

  async refreshContracts(): Promise<void> {
    await this.contractsAnswer(HostClient.listContracts, (contracts) => (this.contracts.value = contracts));
  }
}

export const hostStore = new HostStore();
