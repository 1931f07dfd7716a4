// The form in which every failed command reaches the interface, and the two questions the screens
// ask of any failure: is it the node's error object, and what text does it show.

// The node's codes; the list is open, and any other code is shown by its message like the rest.
export type ErrorCode =
  | "INVALID_INPUT"
  | "NOT_FOUND"
  | "WALLET_LOCKED"
  | "NOT_ONBOARDED"
  | "INSUFFICIENT_FUNDS"
  | "TRANSPORT_ERROR"
  | "WSL_MISSING"
  | "HOSTING_REQUIRES_NODE_WALLET"
  | "CANCELLED"
  | "CHAIN_ERROR"
  | "INTERNAL";

export interface ApiError {
  code: ErrorCode | (string & {});
  message: string;
}

export function isApiError(value: unknown): value is ApiError {
  return typeof value === "object" && value !== null && "code" in value && "message" in value;
}

export function errorMessage(value: unknown): string {
  if (isApiError(value) || value instanceof Error) return String(value.message);
  return String(value);
}
