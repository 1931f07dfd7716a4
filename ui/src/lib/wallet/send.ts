// The send form's reading of what the user typed.
import { formatEth, formatUsdg, parseUnits, type TokenOptions } from "../format";

export type Token = "USDG" | "ETH";

export const TOKEN_DECIMALS: Record<Token, number> = { USDG: 6, ETH: 18 };
const ADDRESS = /^0x[0-9a-fA-F]{40}$/;

export function isAddress(text: string): boolean {
  return ADDRESS.test(text.trim());
}

// The amount in base units, or null when the text is no valid amount of that token.
export function sendAmount(token: Token, text: string): bigint | null {
  return parseUnits(text, TOKEN_DECIMALS[token]);
}

export function formatToken(token: Token, amount: bigint | string, options?: TokenOptions): string {
  return token === "USDG" ? formatUsdg(amount, options) : formatEth(amount, options);
}
