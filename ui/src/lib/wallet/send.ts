// The send form's reading of what the user typed.
import { formatEth, formatExactEth, formatUsdg, parseUnits, type TokenOptions } from "../format";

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

// The amount exactly, as a send moves it.
export function formatExactToken(token: Token, amount: bigint | string, options: { unit?: boolean } = {}): string {
  return token === "USDG" ? formatUsdg(amount, options) : formatExactEth(amount, options);
}

// What the wallet holds of the token, in base units; null while the wallet is not known.
export function heldAmount(token: Token, wallet: { usdg: string; eth: string } | null): bigint | null {
  if (!wallet) return null;
  return BigInt(token === "USDG" ? wallet.usdg : wallet.eth);
}
