// The connecting screen and the first load behind it. A load that fails (a node still starting
// after the shell's wait, or one that could not start) is tried again on its own, sooner at
// first and then every half minute, and at once from the screen's button; the node's message
// stays on screen meanwhile. Loads never overlap.
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { Button, Logo } from "../lib/kit";
import { appState } from "../lib/node/app-state";
import { errorMessage } from "../lib/node/errors";
import type { StatusView } from "../lib/node/views";
import { texts } from "../lib/texts";

export const FIRST_RETRY_MS = 1_000;
export const LAST_RETRY_MS = 30_000;

// Runs `onLoaded` once, with the status of the first load that succeeds.
export function useFirstLoad(onLoaded: (status: StatusView) => Promise<void>) {
  const failure = useSignal<string | null>(null);
  const loading = useSignal(false);
  const retry = useRef<() => void>(() => undefined);

  useEffect(() => {
    let done = false;
    let delay = FIRST_RETRY_MS;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      if (done || loading.value) return;
      clearTimeout(timer);
      loading.value = true;
      appState.load().then(
        async (status) => {
          done = true;
          loading.value = false;
          await onLoaded(status);
        },
        (error: unknown) => {
          loading.value = false;
          if (done) return;
          failure.value = errorMessage(error);
          timer = setTimeout(attempt, delay);
          delay = Math.min(LAST_RETRY_MS, delay * 2);
        },
      );
    };
    retry.current = attempt;
    attempt();
    return () => {
      done = true;
      clearTimeout(timer);
    };
  }, []);

  return { failure, loading, retry: () => retry.current() };
}

export function Connecting({ failure, loading, onretry }: { failure: string | null; loading: boolean; onretry: () => void }) {
  return (
    <div class="boot" aria-busy="true" data-testid="boot">
      <Logo size={40} wordmark={false} />
      <p>{texts.app.loading}</p>
      {failure !== null ? (
        <div class="boot-failed" role="alert" data-testid="boot-failed">
          <strong>{texts.app.loadFailed}</strong>
          <span class="muted" data-testid="boot-error">
            {failure}
          </span>
          <span class="muted">{texts.app.retrying}</span>
          <Button size="s" icon="refresh" busy={loading} data-testid="boot-retry" onClick={onretry}>
            {texts.app.retry}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
