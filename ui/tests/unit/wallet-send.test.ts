import { describe, expect, it } from "vitest";
import { isAddress, sendAmount } from "../../src/lib/wallet/send";

describe("the recipient address", () => {
  it.each<[string, string, boolean]>([
    ["40 lower-case digits", `0x${"ab".repeat(20)}`, true],
    ["40 upper-case digits", `0x${"AB".repeat(20)}`, true],
    ["blanks around", `  0x${"ab".repeat(20)} `, true],
    ["39 digits", `0x${"a".repeat(39)}`, false],
    ["41 digits", `0x${"a".repeat(41)}`, false],
    ["no 0x", "ab".repeat(20), false],
  ])("%s", (_name, text, valid) => {
    expect(isAddress(text)).toBe(valid);
  });
});

describe("the amount", () => {
  it.each<[string, "USDG" | "ETH", string, bigint | null]>([
    ["1.5 USDG", "USDG", "1.5", 1_500_000n],
    ["1.5 ETH", "ETH", "1.5", 1_500_000_000_000_000_000n],
    ["seven fraction digits of USDG", "USDG", "0.0000001", null],
    ["eighteen fraction digits of ETH", "ETH", "0.000000000000000001", 1n],
    ["thousands separators", "USDG", "1,000.5", 1_000_500_000n],
    ["zero", "USDG", "0", 0n],
    ["letters", "USDG", "1e3", null],
    ["a sign", "ETH", "-1", null],
    ["nothing", "USDG", "", null],
  ])("%s", (_name, token, text, amount) => {
    expect(sendAmount(token, text)).toBe(amount);
  });
});
