import { describe, expect, it } from "vitest";
import type { StatusView } from "../../src/lib/node/views";
import { OnboardingState, parseSecret, passwordError, passwordPairReady, repeatError, splitWords } from "../../src/lib/onboarding";

const HEX = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
const ADDRESS = `0x${"12".repeat(20)}`;

describe("typed secrets", () => {
  it.each<[string, string, unknown]>([
    ["64 hex digits", HEX, { private_key: HEX }],
    ["64 hex digits with 0x and spaces around", `  0x${HEX}\n`, { private_key: `0x${HEX}` }],
    ["64 upper-case hex digits", HEX.toUpperCase(), { private_key: HEX.toUpperCase() }],
    ["63 hex digits", HEX.slice(1), { recovery_phrase: [HEX.slice(1)] }],
    ["65 hex digits", `${HEX}a`, { recovery_phrase: [`${HEX}a`] }],
    ["a leading 0X", `0X${HEX}`, { recovery_phrase: [`0X${HEX}`] }],
    ["words split on any white space", " Crispy  badge\ttundra\nlemur ", { recovery_phrase: ["Crispy", "badge", "tundra", "lemur"] }],
  ])("%s", (_name, text, parsed) => {
    expect(parseSecret(text)).toEqual(parsed);
  });

  it("an empty text gives no words", () => {
    expect(splitWords("  \n ")).toEqual([]);
  });
});

describe("the password rules", () => {
  it.each<[string, string, string, string | null, string | null, boolean]>([
    ["both empty", "", "", null, null, false],
    ["7 characters", "1234567", "1234567", "Use at least 8 characters.", null, false],
    ["8 characters, a different repeat", "12345678", "12345679", null, "Passwords do not match.", false],
    ["8 characters, no repeat yet", "12345678", "", null, null, false],
    ["8 characters, the same repeat", "12345678", "12345678", null, null, true],
  ])("%s", (_name, password, repeat, error, repeatMessage, ready) => {
    expect([passwordError(password), repeatError(password, repeat), passwordPairReady(password, repeat)]).toEqual([error, repeatMessage, ready]);
  });
});

function status(backup: StatusView["backup"], wallet: StatusView["wallet"] = { kind: "in_node", address: ADDRESS }): StatusView {
  return { wallet, backup } as StatusView;
}

describe("the onboarding state", () => {
  it("a fresh set-up can enter only the wallet step", () => {
    const state = new OnboardingState();
    expect(["wallet", "backup", "done"].map((step) => state.canEnter(step as never))).toEqual([true, false, false]);
    state.go("done");
    expect(state.step.value).toBe("wallet");
  });

  it("created words wait for the quiz; confirming them opens the done step and keeps the source", () => {
    const state = new OnboardingState();
    state.created(ADDRESS, "in_node", ["a", "b"], [2, 7, 11]);
    expect([state.step.value, state.pending.value, state.canEnter("backup"), state.canEnter("done")]).toEqual(["backup", true, true, false]);
    state.confirmed();
    expect([state.step.value, state.phrase.value, state.confirmIndices.value, state.backedUp.value, state.source.value]).toEqual([
      "done", null, null, true, "created",
    ]);
    expect(state.canEnter("backup")).toBe(false);
  });

  it("an import needs no quiz", () => {
    const state = new OnboardingState();
    state.created(ADDRESS, "in_node", ["a"], [1, 2, 3]);
    state.imported(ADDRESS, "metamask");
    expect([state.step.value, state.phrase.value, state.walletKind.value, state.source.value, state.pending.value]).toEqual([
      "done", null, "metamask", "imported", false,
    ]);
  });

  it.each<[string, StatusView, string, number[] | null, boolean]>([
    ["a confirmed backup", status({ confirmed: true, confirm_indices: null }), "done", null, true],
    ["a pending quiz", status({ confirmed: false, confirm_indices: [2, 5, 9] }), "backup", [2, 5, 9], false],
    ["a MetaMask wallet without a files phrase", status({ confirmed: false, confirm_indices: null }, { kind: "metamask", address: ADDRESS }), "wallet", null, false],
  ])("resumes %s", (_name, view, step, indices, backedUp) => {
    const state = new OnboardingState();
    state.created(`0x${"99".repeat(20)}`, "in_node", ["old"], [1, 2, 3]);
    state.resume(view);
    expect([state.step.value, state.address.value, state.confirmIndices.value, state.backedUp.value, state.phrase.value, state.source.value]).toEqual([
      step, ADDRESS, indices, backedUp, null, null,
    ]);
  });
});
