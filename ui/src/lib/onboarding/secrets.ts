// What the set-up forms and the lock screen make of typed secrets and passwords.
import { texts } from "../texts";

export const MIN_PASSWORD_LENGTH = 8;
const PRIVATE_KEY = /^(0x)?[0-9a-fA-F]{64}$/;

// Words split on any run of white space; case passes unchanged, the node compares in lower case.
export function splitWords(text: string): string[] {
  return text.trim().split(/\s+/).filter((word) => word !== "");
}

// A private key when the whole trimmed text is one, else a recovery phrase as a list of words.
export function parseSecret(text: string): { private_key: string } | { recovery_phrase: string[] } {
  const trimmed = text.trim();
  return PRIVATE_KEY.test(trimmed) ? { private_key: trimmed } : { recovery_phrase: splitWords(text) };
}

export function passwordLongEnough(password: string): boolean {
  return password.length >= MIN_PASSWORD_LENGTH;
}

// The password rule as the forms show it: no message for an empty field.
export function passwordError(password: string): string | null {
  return password !== "" && !passwordLongEnough(password) ? texts.onboarding.passwordShort : null;
}

export function repeatError(password: string, repeat: string): string | null {
  return repeat !== "" && repeat !== password ? texts.onboarding.passwordMismatch : null;
}

// A form that sets a password with its repeat.
export function passwordPairReady(password: string, repeat: string): boolean {
  return passwordLongEnough(password) && password === repeat;
}
