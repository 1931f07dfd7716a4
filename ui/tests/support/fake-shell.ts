// A scripted stand-in for the desktop shell's bridge, `__VORTAN_SHELL__`: canned answers per
// command, a log of every invoke and listen, and `emit` to push events to the page. It is the
// executable form of the bridge contract in ui/README.md. `installFakeShell` is self-contained so
// that Playwright can send it to a page (`page.addInitScript(installFakeShell, script)`); Node tests
// call it directly.

// `delayMs` holds the answer back that long (a slow node); `held` holds it back until the test
// releases it, for a test whose steps must come before the answer whatever the machine's speed.
export type FakeAnswer = ({ result: unknown } | { reject: unknown }) & { delayMs?: number; held?: boolean };

export interface FakeShellScript {
  answers: Record<string, FakeAnswer>;
  // Answers used once each, in order, before the command falls back to `answers`.
  queued?: Record<string, FakeAnswer[]>;
}

export interface FakeShellControl {
  answers: Record<string, FakeAnswer>;
  queued: Record<string, FakeAnswer[]>;
  invokes: { command: string; args: unknown }[];
  // The commands whose answers the page has been given, in the order given (a held-back answer
  // once its delay is over).
  answered: string[];
  listens: string[];
  emit(event: string, payload: unknown): number;
  listenerCount(event: string): number;
  // Gives the page the oldest held answer of `command`; false when none is held.
  release(command: string): boolean;
  // Forgets every invoke, listen and subscription, as a reloaded page would.
  reset(): void;
}

export function installFakeShell(script: FakeShellScript): void {
  type Delivered = { event: string; payload: unknown };
  const listeners = new Map<string, Set<(event: Delivered) => void>>();
  const held: { command: string; give: () => void }[] = [];
  const control: FakeShellControl = {
    answers: script.answers,
    queued: script.queued ?? {},
    invokes: [],
    answered: [],
    listens: [],
    emit(event, payload) {
      const handlers = [...(listeners.get(event) ?? [])];
      for (const handler of handlers) handler({ event, payload: structuredClone(payload) });
      return handlers.length;
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    release(command) {
      const at = held.findIndex((answer) => answer.command === command);
      if (at < 0) return false;
      held.splice(at, 1)[0]!.give();
      return true;
    },
    reset() {
      control.invokes.length = 0;
      control.answered.length = 0;
      control.listens.length = 0;
      listeners.clear();
    },
  };
  const scope = globalThis as unknown as Record<string, unknown>;
  scope.__fakeShell = control;
  scope.__VORTAN_SHELL__ = {
    invoke(command: string, args: unknown) {
      control.invokes.push({ command, args: structuredClone(args) });
      const answer = control.queued[command]?.shift() ?? control.answers[command];
      if (answer === undefined) return Promise.reject({ code: "NOT_FOUND", message: `Unknown command: ${command}.` });
      const settle = () => {
        control.answered.push(command);
        return "reject" in answer ? Promise.reject(answer.reject) : Promise.resolve(structuredClone(answer.result));
      };
      if (answer.held) return new Promise<void>((give) => held.push({ command, give })).then(settle);
      if (!answer.delayMs) return settle();
      return new Promise((resolve) => setTimeout(resolve, answer.delayMs)).then(settle);
    },
    listen(event: string, handler: (event: Delivered) => void) {
      control.listens.push(event);
      let handlers = listeners.get(event);
      if (!handlers) listeners.set(event, (handlers = new Set()));
      // A wrapper per subscription, so that two subscriptions of one handler stay two.
      const delivered = (event: Delivered) => handler(event);
      handlers.add(delivered);
      return Promise.resolve(() => {
        handlers.delete(delivered);
      });
    },
  };
}

export function fakeShell(): FakeShellControl {
  return (globalThis as unknown as { __fakeShell: FakeShellControl }).__fakeShell;
}
