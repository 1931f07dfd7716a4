// How the page chooses the simulated node's situation.
import { describe, expect, it } from "vitest";
import { DEFAULT_SETTINGS, SCENARIOS, readSelection, resolveSettings, type MockSelection } from "../../src/lib/mock";
import type { PageSources } from "../../src/lib/mock/settings";

const page = (windowValue: unknown, search: string, stored: string | null | Error): PageSources => ({
  windowValue,
  search,
  readStorage: () => {
    if (stored instanceof Error) throw stored;
    return stored;
  },
});

describe("reading the choice from the page", () => {
  it.each<[string, PageSources | null, MockSelection | undefined]>([
    ["no page window", null, undefined],
    ["the window property over the query", page("fresh", "?mock=locked", "quiet"), "fresh"],
    ["a settings record in the window property", page({ latency_ms: 0 }, "?mock=locked", null), { latency_ms: 0 }],
    ["an empty window property passes to the query", page("", "?mock=locked", "quiet"), "locked"],
    ["the query over local storage", page(undefined, "?x=1&mock=quiet", "fresh"), "quiet"],
    ["an empty query passes to local storage", page(undefined, "?mock=", "fresh"), "fresh"],
    ["a record in local storage", page(undefined, "", '{"scenario":"uploads","latency_ms":0}'),
      { scenario: "uploads", latency_ms: 0 }],
    ["local storage that does not parse", page(undefined, "", "{"), undefined],
    ["local storage that cannot be read", page(undefined, "", new Error("denied")), undefined],
    ["nothing anywhere", page(undefined, "", null), undefined],
  ])("%s", (_name, sources, expected) => {
    expect(readSelection(sources)).toEqual(expected);
  });
});

describe("resolving a choice", () => {
  it.each<[string, MockSelection | undefined, Partial<typeof DEFAULT_SETTINGS>]>([
    ["nothing", undefined, {}],
    ["a scenario", "quiet", { matches: false }],
    ["an unknown scenario", "no-such", {}],
    ["a record over its scenario", { scenario: "fresh", latency_ms: 0, onboarded: true },
      { ...SCENARIOS.fresh, latency_ms: 0, onboarded: true }],
    ["a record with an unknown scenario", { scenario: "no-such", prepare_ms: 10 }, { prepare_ms: 10 }],
  ])("%s", (_name, selection, overlay) => {
    expect(resolveSettings(selection)).toEqual({ ...DEFAULT_SETTINGS, ...overlay });
  });
});
