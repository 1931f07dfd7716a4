// Where the set-up stands, shared by the onboarding page, the start-over dialog and the lock
// screen. Kept in memory only: a reload resumes from the node's status view, and the words the
// node generated are never known again after it.
import { computed, signal } from "@preact/signals";
import type { StatusView, WalletKind } from "../node/views";

export type OnboardingStep = "wallet" | "backup" | "done";
export const STEPS: readonly OnboardingStep[] = ["wallet", "backup", "done"];

export class OnboardingState {
  readonly step = signal<OnboardingStep>("wallet");
  readonly address = signal<string | null>(null);
  readonly walletKind = signal<WalletKind | null>(null);
  readonly phrase = signal<string[] | null>(null);
  readonly confirmIndices = signal<number[] | null>(null);
  readonly backedUp = signal(false);
  readonly source = signal<"created" | "imported" | null>(null);
  // A quiz is waiting.
  readonly pending = computed(() => !this.backedUp.value && this.confirmIndices.value !== null);

  canEnter(step: OnboardingStep): boolean {
    if (step === "wallet") return true;
    if (this.address.value === null) return false;
    return step === "backup" ? this.pending.value : this.backedUp.value;
  }

  go(step: OnboardingStep): void {
    if (this.canEnter(step)) this.step.value = step;
  }

  created(address: string, kind: WalletKind, phrase: string[], confirmIndices: number[]): void {
    this.address.value = address;
    this.walletKind.value = kind;
    this.phrase.value = phrase;
    this.confirmIndices.value = confirmIndices;
    this.backedUp.value = false;
    this.source.value = "created";
    this.step.value = "backup";
  }

  imported(address: string, kind: WalletKind): void {
    this.address.value = address;
    this.walletKind.value = kind;
    this.phrase.value = null;
    this.confirmIndices.value = null;
    this.backedUp.value = true;
    this.source.value = "imported";
    this.step.value = "done";
  }

  confirmed(): void {
    this.phrase.value = null;
    this.confirmIndices.value = null;
    this.backedUp.value = true;
    this.step.value = "done";
  }

  resume(status: StatusView): void {
    this.reset();
    if (status.wallet) {
      this.address.value = status.wallet.address;
      this.walletKind.value = status.wallet.kind;
    }
    if (status.backup.confirmed) {
      this.backedUp.value = true;
      this.step.value = "done";
    } else if (status.backup.confirm_indices !== null) {
      this.confirmIndices.value = [...status.backup.confirm_indices];
      this.step.value = "backup";
    }
  }

  reset(): void {
    this.step.value = "wallet";
    this.address.value = null;
    this.walletKind.value = null;
    this.phrase.value = null;
    this.confirmIndices.value = null;
    this.backedUp.value = false;
    this.source.value = null;
  }
}

export const onboardingState = new OnboardingState();
