// The node's sentences, read from its own table: sentences.json is written from
// node/src/base/sentences.hpp and held equal to it by the node's tests, so the simulated node says
// what the node says. A sentence with figures is filled in order with `fill`.
import table from "./sentences.json";

export type SentenceName = keyof typeof table;

export const sentence: Readonly<Record<SentenceName, string>> = table;

// `text` with its "{}" marks replaced by `figures` in order.
export function fill(text: string, ...figures: (string | number)[]): string {
  let next = 0;
  return text.replace(/\{\}/g, (mark) => (next < figures.length ? String(figures[next++]) : mark));
}
