// A new password and its repeat, with the password rules shown under them as they are typed.
import type { Signal } from "@preact/signals";
import { TextField } from "../kit";
import { texts } from "../texts";
import { passwordError, repeatError } from "./secrets";

const t = texts.onboarding;

export interface PasswordFieldProps {
  value: Signal<string>;
  label?: string;
  testid: string;
}

export function NewPasswordField({ value, label = t.password, testid }: PasswordFieldProps) {
  return (
    <TextField
      label={label}
      hint={t.passwordHint}
      type="password"
      autocomplete="new-password"
      value={value}
      error={passwordError(value.value)}
      data-testid={testid}
    />
  );
}

export function RepeatPasswordField({ value, label = t.passwordAgain, testid, password }: PasswordFieldProps & { password: string }) {
  return (
    <TextField
      label={label}
      type="password"
      autocomplete="new-password"
      value={value}
      error={repeatError(password, value.value)}
      data-testid={testid}
    />
  );
}
