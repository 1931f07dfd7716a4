// How a user's action reports its outcome: a toast for success or failure, and the clipboard.
import { toastStore } from "../kit/toasts";
import { errorMessage } from "./errors";

export type SuccessText<T> = string | ((result: T) => string);

// Runs the action; on success shows the success text (if any) as an ok toast, on failure shows the
// failure's message as an error toast and fails with the same failure, so that the caller can undo
// what it showed.
export async function withToast<T>(action: () => Promise<T>, success?: SuccessText<T>): Promise<T> {
  try {
    const result = await action();
    const text = typeof success === "function" ? success(result) : success;
    if (text) toastStore.ok(text);
    return result;
  } catch (failure) {
    toastStore.error(errorMessage(failure));
    throw failure;
  }
}

// True when the text reached the clipboard; never fails.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
