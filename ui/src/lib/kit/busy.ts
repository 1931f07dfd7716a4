import type { Signal } from "@preact/signals";

// Runs the action with the flag set and clears it afterwards; true when the action succeeded.
// A failure is left to the action to report (normally through an error toast).
export async function runBusy(flag: Signal<boolean>, action: () => Promise<unknown>): Promise<boolean> {
  flag.value = true;
  try {
    await action();
    return true;
  } catch {
    return false;
  } finally {
    flag.value = false;
  }
}
