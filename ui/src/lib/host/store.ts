// The hosting state and the storage contracts held, shared by the frame (its alert badge), the
// hosting screen and the onboarding page. It lives as long as the page and is never reset.
import { signal } from "@preact/signals";
import type { HostContractRow, HostState } from "../node/views";
import { HostClient } from "./client";

export class HostStore {
  readonly state = signal<HostState | null>(null);
  readonly contracts = signal<HostContractRow[]>([]);
  private subscribed = false;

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
    this.state.value = await HostClient.getState();
  }

  async refreshContracts(): Promise<void> {
    this.contracts.value = await HostClient.listContracts();
  }
}

export const hostStore = new HostStore();
